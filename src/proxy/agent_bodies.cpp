#include "proxy/agent_bodies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "store/storage.h"

namespace tallyrun::proxy_server {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> STATUSES = {"active", "paused", "limit_reached"};

// Nesting deeper than this in a body (only ignored members can nest at all) is refused as not
// JSON, so that no request can make the parsed value's destruction recurse without bound.
constexpr std::size_t MAX_BODY_DEPTH = 256;

void add_problem(std::vector<ValidationProblem>& problems, std::string_view member, std::string msg,
                 std::string type) {
  std::vector<std::string> loc{"body"};
  if (!member.empty())
    loc.emplace_back(member);
  problems.push_back({std::move(loc), std::move(msg), std::move(type)});
}

// The body as a JSON object, or nullopt with the one problem that the whole body has.
std::optional<json::object> read_object(std::string_view text,
                                        std::vector<ValidationProblem>& problems) {
  if (text.empty()) {
    add_problem(problems, "", "Field required", "missing");
    return std::nullopt;
  }
  json::parse_options options;
  options.max_depth = MAX_BODY_DEPTH;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) {
    add_problem(problems, "", "JSON decode error", "json_invalid");
    return std::nullopt;
  }
  if (value.is_null()) {
    add_problem(problems, "", "Field required", "missing");
    return std::nullopt;
  }
  if (!value.is_object()) {
    add_problem(problems, "", "Input should be a valid dictionary or object to extract fields from",
                "model_attributes_type");
    return std::nullopt;
  }
  return std::move(value.get_object());
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// For a decimal number that std::from_chars found out of range: whether its magnitude is too
// large for a double (rather than too small), judged by the decimal exponent of its first
// significant digit.
bool overflows(std::string_view number) {
  const std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos)
    return false;
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t exponent = first < point ? static_cast<std::int64_t>(point - first - 1)
                                        : -static_cast<std::int64_t>(first - point);
  std::size_t i = mantissa.size() + 1;
  if (i <= number.size()) {
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
      negative = number[i++] == '-';
    std::int64_t written = 0;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i)
      written = std::min<std::int64_t>(written * 10 + (number[i] - '0'), 1'000'000'000);
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

// A decimal number written as text, with white space around it allowed; nullopt when the text
// is not one. Overflow gives an infinity and underflow a zero, as a float conversion would.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view number = trim_ascii_space(text);
  if (number.size() > 1 && number[0] == '+' && number[1] != '+' && number[1] != '-')
    number.remove_prefix(1);
  if (number.empty())
    return std::nullopt;
  double value = 0.0;
  const char* end = number.data() + number.size();
  const auto [stop, ec] = std::from_chars(number.data(), end, value);
  if (stop != end)
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const double magnitude = overflows(number) ? std::numeric_limits<double>::infinity() : 0.0;
    return number.starts_with('-') ? -magnitude : magnitude;
  }
  if (ec != std::errc())
    return std::nullopt;
  return value;
}

std::string literal_message(std::span<const std::string_view> choices) {
  std::string message = "Input should be ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0)
      message += i + 1 == choices.size() ? " or " : ", ";
    message += '\'';
    message += choices[i];
    message += '\'';
  }
  return message;
}

// Reads the declared members of one body, adding a problem for each member that breaks its rule.
// A reader that returns nullopt either found the member not given or added a problem.
class MemberReader {
 public:
  MemberReader(const json::object& body, std::vector<ValidationProblem>& problems)
      : body_(body), problems_(problems) {}

  std::optional<std::string> required_text(std::string_view key) {
    const json::value* member = body_.if_contains(key);
    if (member == nullptr) {
      add_problem(problems_, key, "Field required", "missing");
      return std::nullopt;
    }
    return text(*member, key);
  }

  std::optional<std::string> optional_text(std::string_view key) {
    const json::value* member = given(key);
    return member != nullptr ? text(*member, key) : std::nullopt;
  }

  std::optional<double> required_amount(std::string_view key) {
    const json::value* member = body_.if_contains(key);
    if (member == nullptr) {
      add_problem(problems_, key, "Field required", "missing");
      return std::nullopt;
    }
    return amount(*member, key);
  }

  std::optional<double> optional_amount(std::string_view key) {
    const json::value* member = given(key);
    return member != nullptr ? amount(*member, key) : std::nullopt;
  }

  // A member of `choices`; null counts as not given.
  std::optional<std::string> optional_choice(std::string_view key,
                                             std::span<const std::string_view> choices) {
    const json::value* member = given(key);
    return member != nullptr ? choice(*member, key, choices) : std::nullopt;
  }

  // A member of `choices` that has a default when absent; null is not one of the choices.
  std::optional<std::string> defaulted_choice(std::string_view key,
                                              std::span<const std::string_view> choices) {
    const json::value* member = body_.if_contains(key);
    return member != nullptr ? choice(*member, key, choices) : std::nullopt;
  }

 private:
  // The member when it is present and not null.
  const json::value* given(std::string_view key) const {
    const json::value* member = body_.if_contains(key);
    return member != nullptr && !member->is_null() ? member : nullptr;
  }

  std::optional<std::string> text(const json::value& member, std::string_view key) {
    const json::string* value = member.if_string();
    if (value == nullptr) {
      add_problem(problems_, key, "Input should be a valid string", "string_type");
      return std::nullopt;
    }
    // What the store would refuse: a text past its bound could grow the file without end.
    if (const std::optional<std::size_t> bound = text_bound(key);
        bound && storage::text_chars(*value) > *bound) {
      add_problem(problems_, key,
                  "String should have at most " + std::to_string(*bound) + " characters",
                  "string_too_long");
      return std::nullopt;
    }
    return std::string(*value);
  }

  static std::optional<std::size_t> text_bound(std::string_view key) {
    if (key == "name")
      return storage::MAX_AGENT_NAME_CHARS;
    if (key == "base_url")
      return storage::MAX_BASE_URL_CHARS;
    if (key == "api_key")
      return storage::MAX_API_KEY_CHARS;
    return std::nullopt;
  }

  std::optional<std::string> choice(const json::value& member, std::string_view key,
                                    std::span<const std::string_view> choices) {
    if (const json::string* chosen = member.if_string()) {
      for (std::string_view choice : choices) {
        if (*chosen == choice)
          return std::string(choice);
      }
    }
    add_problem(problems_, key, literal_message(choices), "literal_error");
    return std::nullopt;
  }

  std::optional<double> amount(const json::value& member, std::string_view key) {
    double value = 0.0;
    if (const double* d = member.if_double()) {
      value = *d;
    } else if (const std::int64_t* i = member.if_int64()) {
      value = static_cast<double>(*i);
    } else if (const std::uint64_t* u = member.if_uint64()) {
      value = static_cast<double>(*u);
    } else if (const json::string* written = member.if_string()) {
      const std::optional<double> parsed = parse_decimal(*written);
      if (!parsed) {
        add_problem(problems_, key,
                    "Input should be a valid number, unable to parse string as a number",
                    "float_parsing");
        return std::nullopt;
      }
      value = *parsed;
    } else {
      add_problem(problems_, key, "Input should be a valid number", "float_type");
      return std::nullopt;
    }
    if (!std::isfinite(value)) {
      add_problem(problems_, key, "Input should be a finite number", "finite_number");
      return std::nullopt;
    }
    if (!(value > 0.0)) {
      add_problem(problems_, key, "Input should be greater than 0", "greater_than");
      return std::nullopt;
    }
    return value;
  }

  const json::object& body_;
  std::vector<ValidationProblem>& problems_;
};

}  // namespace

json::object AgentUpdate::updates() const {
  json::object changes;
  if (name)
    changes["name"] = *name;
  if (status)
    changes["status"] = *status;
  if (limit_usd)
    changes["limit_usd"] = *limit_usd;
  if (period)
    changes["period"] = *period;
  if (base_url)
    changes["base_url"] = *base_url;
  return changes;
}

ParsedBody<AgentCreate> parse_agent_create(std::string_view text) {
  ParsedBody<AgentCreate> parsed;
  const std::optional<json::object> object = read_object(text, parsed.problems);
  if (!object)
    return parsed;
  MemberReader reader(*object, parsed.problems);
  std::optional<std::string> name = reader.required_text("name");
  std::optional<std::string> provider = reader.required_text("provider");
  std::optional<std::string> api_key = reader.required_text("api_key");
  std::optional<std::string> base_url = reader.optional_text("base_url");
  const std::optional<double> limit_usd = reader.required_amount("limit_usd");
  std::optional<std::string> period = reader.defaulted_choice("period", storage::PERIODS);
  if (!parsed.problems.empty())
    return parsed;

  AgentCreate& body = parsed.body.emplace();
  body.name = std::move(*name);
  body.provider = std::move(*provider);
  body.api_key = std::move(*api_key);
  body.base_url = std::move(base_url);
  body.limit_usd = *limit_usd;
  if (period)
    body.period = std::move(*period);
  return parsed;
}

ParsedBody<AgentUpdate> parse_agent_update(std::string_view text) {
  ParsedBody<AgentUpdate> parsed;
  const std::optional<json::object> object = read_object(text, parsed.problems);
  if (!object)
    return parsed;
  MemberReader reader(*object, parsed.problems);
  AgentUpdate body;
  body.name = reader.optional_text("name");
  body.status = reader.optional_choice("status", STATUSES);
  body.limit_usd = reader.optional_amount("limit_usd");
  body.period = reader.optional_choice("period", storage::PERIODS);
  body.base_url = reader.optional_text("base_url");
  if (parsed.problems.empty())
    parsed.body = std::move(body);
  return parsed;
}

}  // namespace tallyrun::proxy_server
