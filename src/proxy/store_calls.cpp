#include "proxy/store_calls.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tallyrun::proxy_server {
namespace {

// Lowers the calling thread's priority. Best effort: a refusal leaves it as it is.
void lower_this_thread_priority() noexcept {
#if defined(_WIN32)
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
  // On Linux the nice value belongs to the thread named by its id, not to the process.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

}  // namespace

StoreWorkers::StoreWorkers(std::size_t threads) : keep_running_(context_.get_executor()) {
  threads_.reserve(threads);
  for (std::size_t n = 0; n < threads; ++n) {
    threads_.emplace_back([this] {
      lower_this_thread_priority();
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          // A task that throws past its own handler concerns that task only; on_store never
          // lets one, as co_spawn hands every failure to the awaiting side.
        }
      }
    });
  }
}

StoreWorkers::~StoreWorkers() {
  join();
}

void StoreWorkers::join() {
  keep_running_.reset();
  for (std::thread& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
}

}  // namespace tallyrun::proxy_server
