#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "launcher/child_process.h"

namespace tallyrun::launcher {
namespace {

#if !defined(_WIN32)
// Sockets are opened without close-on-exec, as this pipe is: the dashboard child must not hold
// the proxy's listening socket or its connections.
TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  if (!std::filesystem::exists("/proc/self/fd"))
    GTEST_SKIP() << "no /proc to look into the child with";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  for (int descriptor : {pipe_ends[0], pipe_ends[1], 0, 1, 2}) {
    SCOPED_TRACE(descriptor);
    const bool standard = descriptor <= 2;
    // Exit status 0 when the shell has the descriptor, 1 when it has not.
    const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(descriptor) + " ]";
    ChildProcess child = ChildProcess::start("/bin/sh", {"-c", probe});
    EXPECT_EQ(child.wait(), standard ? 0 : 1);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}
#endif

}  // namespace
}  // namespace tallyrun::launcher
