// One HTTP request to 127.0.0.1, for tests that need it made by another process (under another
// user account, say). Usage: http_probe PORT METHOD TARGET [HEADER-NAME HEADER-VALUE]...
// Prints the answer's status on the first line and its body after it; exits 1, with the reason
// on standard error, when no answer came.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 4) % 2 != 0) {
    std::cerr << "usage: http_probe PORT METHOD TARGET [HEADER-NAME HEADER-VALUE]...\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 4; i + 1 < argc; i += 2)
    headers.emplace_back(argv[i], argv[i + 1]);
  try {
    const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
    const tallyrun::testing::HttpReply reply =
        tallyrun::testing::http_request(port, argv[2], argv[3], headers);
    std::cout << reply.status << '\n' << reply.body;
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "http_probe: " << failure.what() << '\n';
    return 1;
  }
}
