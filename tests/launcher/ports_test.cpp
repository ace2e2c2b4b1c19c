#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "launcher/ports.h"
#include "support/test_platform.h"

namespace tallyrun::launcher {
namespace {

using boost::asio::ip::tcp;

// Listening sockets held for the test's duration, the way another program would hold them.
class HeldPorts {
 public:
  bool hold(std::uint16_t port) {
    boost::system::error_code error;
    tcp::acceptor acceptor(context_);
    acceptor.open(tcp::v4(), error);
    acceptor.bind({boost::asio::ip::address_v4::loopback(), port}, error);
    if (error)
      return false;
    acceptor.listen(5, error);
    acceptors_.push_back(std::move(acceptor));
    return !error;
  }

 private:
  boost::asio::io_context context_;
  std::vector<tcp::acceptor> acceptors_;
};

// A run of `count` consecutive ports that are all free now, found by holding and releasing. The
// runs are sought below the ephemeral range, which the outgoing connections of every other test
// on the machine take turns in (and leave behind in TIME_WAIT): a run there is often broken.
std::uint16_t free_run(int count) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> first(20000, 32000 - count);
  for (int attempt = 0; attempt < 100; ++attempt) {
    HeldPorts probe;
    const auto start = static_cast<std::uint16_t>(first(random));
    bool all = true;
    for (int i = 0; i < count && all; ++i)
      all = probe.hold(static_cast<std::uint16_t>(start + i));
    if (all)
      return start;
  }
  ADD_FAILURE() << "no run of free ports found";
  return 0;
}

TEST(PickFreePort, TakesTheFirstBindablePortOfTheRange) {
  const std::uint16_t start = free_run(17);
  EXPECT_EQ(pick_free_port(start), start);

  HeldPorts held;
  ASSERT_TRUE(held.hold(start));
  EXPECT_EQ(pick_free_port(start), start + 1);
  // The dashboard's pick skips the port the proxy chose.
  EXPECT_EQ(pick_free_port(start, 15, static_cast<std::uint16_t>(start + 1)), start + 2);

  for (int i = 1; i <= 15; ++i)
    ASSERT_TRUE(held.hold(static_cast<std::uint16_t>(start + i)));
  EXPECT_EQ(pick_free_port(start), start) << "all 16 busy: the preferred port as given";
  EXPECT_EQ(pick_free_port(start, 16), start + 16);
}

TEST(PortSetting, AcceptsOnlyPortNumbers) {
  const std::vector<std::pair<const char*, std::optional<std::uint16_t>>> cases = {
      {"8000", 8000},          {"1", 1},
      {"65535", 65535},        {"0", std::nullopt},
      {"65536", std::nullopt}, {"80a", std::nullopt},
      {"", std::nullopt},      {" 80", std::nullopt},
      {"-1", std::nullopt},    {"8e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    testing::set_env("TALLYRUN_TEST_PORT", text);
    // The C runtime's environment on Windows holds no empty values: setting one removes it.
    if (!testing::get_env("TALLYRUN_TEST_PORT"))
      continue;
    std::string error;
    EXPECT_EQ(port_setting("TALLYRUN_TEST_PORT", 1234, error), expected);
    EXPECT_EQ(error.empty(), expected.has_value());
  }
  testing::unset_env("TALLYRUN_TEST_PORT");
  std::string error;
  EXPECT_EQ(port_setting("TALLYRUN_TEST_PORT", 1234, error), 1234);
}

}  // namespace
}  // namespace tallyrun::launcher
