#pragma once
// Blocking store work taken off the event loop. Store operations wait on the store lock and on
// the disk (a save forces its data to stable storage); run on the loop they would hold up every
// other connection and stream for that long. The server runs them on its store workers instead,
// and the proxied routes resume on the loop with the result.

#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyrun::proxy_server {

using StoreExecutor = boost::asio::io_context::executor_type;

// A few threads for blocking work, each below the normal scheduling priority where the platform
// allows it (Linux, Windows): a save is seconds of CPU a minute under load, and a relayed line
// must not wait behind it on a busy machine. Work still runs when the machine is idle otherwise.
class StoreWorkers {
 public:
  explicit StoreWorkers(std::size_t threads);
  // Runs every task posted so far to completion, then joins the threads.
  ~StoreWorkers();
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  StoreExecutor executor() noexcept { return context_.get_executor(); }
  // As the destructor; safe to call more than once.
  void join();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<StoreExecutor> keep_running_;
  std::vector<std::thread> threads_;
};

// Runs `operation` on a thread of `store` and resumes the caller on its own executor with the
// result, or with the exception it threw. Once posted the operation runs to completion whatever
// happens to the caller: a cancellation reaches the caller only when the operation is done, so a
// metering step that has begun is always finished. Whatever `operation` refers to must stay valid
// until then; a connection's coroutine frame does, as the server joins its store workers before
// it destroys the loop that owns the frames.
template <typename Operation>
boost::asio::awaitable<std::invoke_result_t<Operation&>> on_store(StoreExecutor store,
                                                                  Operation operation) {
  using Result = std::invoke_result_t<Operation&>;
  // Named before the co_await: g++ 12 miscompiles a lambda built inside one.
  auto task = [&operation]() -> boost::asio::awaitable<Result> { co_return operation(); };
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::co_spawn(store, task, boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(store, task, boost::asio::use_awaitable);
  }
}

}  // namespace tallyrun::proxy_server
