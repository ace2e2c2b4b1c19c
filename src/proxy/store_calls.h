#pragma once
// Blocking store work taken off the event loop. Store operations wait on the store lock and on
// the disk (a save forces its data to stable storage); run on the loop they would hold up every
// other connection and stream for that long. The server runs them on its worker pool instead, and
// the proxied routes resume on the loop with the result.

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyrun::proxy_server {

using StoreExecutor = boost::asio::thread_pool::executor_type;

namespace detail {

// What the operation gave: its value (none for void), or its exception.
template <typename Result>
struct StoreOutcome {
  std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> value;
  std::exception_ptr failure;
};

template <typename Result, typename Operation>
StoreOutcome<Result> run_store_operation(Operation& operation) {
  StoreOutcome<Result> outcome;
  try {
    if constexpr (std::is_void_v<Result>) {
      operation();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(operation());
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  return outcome;
}

}  // namespace detail

// Runs `operation` on a thread of `store` and resumes the caller on its own executor with the
// result, or with the exception it threw. Once posted the operation runs to completion whatever
// happens to the caller: a cancellation reaches the caller only when the operation is done, so a
// metering step that has begun is always finished. Whatever `operation` refers to must stay valid
// until then; a connection's coroutine frame does, as the server joins its pool before it
// destroys the loops that own the frames.
//
// A post there and back rather than a task of its own on the pool: the trip costs the loop
// less. The handler has no cancellation slot, so nothing resumes the caller before it is called.
template <typename Operation>
boost::asio::awaitable<std::invoke_result_t<Operation&>> on_store(StoreExecutor store,
                                                                  Operation operation) {
  using Result = std::invoke_result_t<Operation&>;
  using Outcome = detail::StoreOutcome<Result>;
  auto initiate = [store, &operation](auto handler) {
    auto back = boost::asio::get_associated_executor(handler);
    boost::asio::post(store, [&operation, handler = std::move(handler),
                              guard = boost::asio::make_work_guard(back)]() mutable {
      Outcome outcome = detail::run_store_operation<Result>(operation);
      auto resume = [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      };
      boost::asio::post(guard.get_executor(), std::move(resume));
    });
  };
  Outcome outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
          std::move(initiate), boost::asio::use_awaitable);
  if (outcome.failure)
    std::rethrow_exception(outcome.failure);
  if constexpr (!std::is_void_v<Result>)
    co_return std::move(*outcome.value);
}

}  // namespace tallyrun::proxy_server
