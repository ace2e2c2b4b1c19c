#pragma once
// A plain blocking HTTP/1.1 client for tests: one request per connection to 127.0.0.1.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tallyrun::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

// Throws boost::system::system_error when nothing answers on the port.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

}  // namespace tallyrun::testing
