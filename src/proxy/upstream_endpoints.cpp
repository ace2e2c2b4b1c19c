#include "proxy/upstream_endpoints.h"

#include <stdexcept>

#include "proxy/provider_table.h"

namespace tallyrun::proxy_server {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The request line cannot carry blanks, control bytes or raw non-ASCII bytes.
std::string encode_target(std::string_view target) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size() + 1);
  if (target.empty() || target.front() != '/') {
    out.push_back('/');
  }
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

UpstreamError bad_url(std::string_view why) {
  return {"Invalid upstream URL: " + std::string(why)};
}

}  // namespace

std::string UpstreamUrl::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) {
    out += ":" + std::to_string(port);
  }
  return out;
}

std::string UpstreamUrl::endpoint() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

UpstreamResult<UpstreamUrl> parse_upstream_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return bad_url("it does not start with http:// or https://");
  }
  UpstreamUrl out;
  const auto scheme = url.substr(0, scheme_end);
  if (equals_ignoring_case(scheme, "https")) {
    out.tls = true;
  } else if (!equals_ignoring_case(scheme, "http")) {
    return bad_url("only http:// and https:// are supported");
  }

  auto rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos) {
    return bad_url("user information in the address is not supported");
  }

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return bad_url("unclosed '[' in the host");
    }
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return bad_url("unexpected text after the IPv6 address");
    }
    port = after.empty() ? after : after.substr(1);
    for (char c : host) {
      if (!is_ipv6_char(c)) {
        return bad_url("malformed IPv6 address");
      }
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
    for (char c : host) {
      if (!is_name_char(c)) {
        return bad_url("the host holds characters that a host name cannot have");
      }
    }
  }
  if (host.empty()) {
    return bad_url("no host");
  }

  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        return bad_url("the port is not a number from 1 to 65535");
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
      return bad_url("the port is not a number from 1 to 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host.reserve(host.size());
  for (char c : host) {
    out.host.push_back(lower(c));
  }
  out.target = encode_target(target);
  return out;
}

UpstreamOverrides UpstreamOverrides::load(const Lookup& lookup) {
  UpstreamOverrides out;
  for (const ProviderEndpoint& provider : PROVIDER_URLS) {
    const auto value = lookup(provider.override_variable);
    if (!value || value->empty()) {
      continue;
    }
    auto parsed = parse_upstream_url(*value);
    if (!parsed || parsed->target != "/") {
      throw std::invalid_argument(std::string(provider.override_variable) +
                                  " must be an address like " +
                                  "http://127.0.0.1:9400 (scheme, host and optional port only), " +
                                  "not \"" + *value + "\"");
    }
    out.redirects_.push_back({provider.host, std::move(*parsed)});
  }
  return out;
}

std::string UpstreamOverrides::apply(std::string_view url) const {
  if (redirects_.empty()) {
    return std::string(url);
  }
  auto parsed = parse_upstream_url(url);
  if (!parsed) {
    return std::string(url);
  }
  for (const auto& redirect : redirects_) {
    if (parsed->host == redirect.host) {
      UpstreamUrl to = redirect.to;
      to.target = std::move(parsed->target);
      return to.to_string();
    }
  }
  return std::string(url);
}

}  // namespace tallyrun::proxy_server
