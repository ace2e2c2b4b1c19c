#include "proxy/router.h"

#include <optional>

namespace tallyrun::proxy_server {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::optional<RouteParams> match_segments(const std::vector<std::string>& wanted,
                                          const std::vector<std::string_view>& given) {
  if (wanted.size() != given.size())
    return std::nullopt;
  RouteParams params;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "{agent_id}") {
      if (given[i].empty())
        return std::nullopt;
      params.agent_id = given[i];
    } else if (is_parameter(wanted[i])) {
      if (given[i].empty())
        return std::nullopt;
      params.resource_id = given[i];
    } else if (wanted[i] != given[i]) {
      return std::nullopt;
    }
  }
  return params;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

void Router::add(Route route) {
  std::vector<std::string> segments;
  for (std::string_view segment : split_segments(route.pattern))
    segments.emplace_back(segment);
  routes_.push_back({std::move(route), std::move(segments)});
}

RouteMatch Router::match(http::verb method, std::string_view path) const {
  RouteMatch result;
  if (path.empty() || path.front() != '/')
    return result;
  const std::vector<std::string_view> given = split_segments(path);
  for (const auto& [route, segments] : routes_) {
    auto params = match_segments(segments, given);
    if (!params)
      continue;
    if (route.method == method) {
      result.outcome = RouteMatch::Outcome::found;
      result.route = &route;
      result.params = std::move(*params);
      return result;
    }
    result.outcome = RouteMatch::Outcome::method_not_allowed;
    if (!result.allow.empty())
      result.allow += ", ";
    result.allow += std::string(http::to_string(route.method));
  }
  return result;
}

std::string decoded_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  return decoded;
}

std::string_view query_string(std::string_view target) {
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace tallyrun::proxy_server
