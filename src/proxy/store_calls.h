#pragma once
// Blocking store work taken off the event loop. Store operations wait on the store lock and on
// the disk (a save forces its data to stable storage); run on the loop they would hold up every
// other connection and stream for that long. The server runs them on its worker pool instead, and
// the proxied routes resume on the loop with the result.

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyrun::proxy_server {

using StoreExecutor = boost::asio::thread_pool::executor_type;

// Runs `operation` on a thread of `store` and resumes the caller on its own executor with the
// result, or with the exception it threw. Once posted the operation runs to completion whatever
// happens to the caller: a cancellation reaches the caller only when the operation is done, so a
// metering step that has begun is always finished. Whatever `operation` refers to must stay valid
// until then; a connection's coroutine frame does, as the server joins its pool before it
// destroys the loop that owns the frames.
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
