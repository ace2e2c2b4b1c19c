#include "store/grouped_commit.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "store/config_lock.h"
#include "store/saving_view.h"
#include "store/store_transaction.h"

namespace tallyrun::storage {
namespace {

// Bounds the time one transaction holds the lock and what a failed save takes with it.
constexpr std::size_t MAX_GROUP = 128;

struct QueuedChange {
  const DocumentChange* change;
  std::exception_ptr failure;
  bool done = false;
};

// The front of `waiting` leads the next transaction; only the leader removes entries, and only
// the ones it has applied, so the entries it took stay at the front until it is done.
struct CommitQueue {
  std::mutex mutex;
  std::condition_variable turn;
  std::deque<QueuedChange*> waiting;
};

CommitQueue& commit_queue() {
  static CommitQueue queue;
  return queue;
}

// Runs one transaction for the changes at the front of the queue, its own first. Returns how many
// entries of the front it took (at least its own), and the failure, if any, they share.
std::size_t lead_transaction(CommitQueue& queue, std::exception_ptr& failure) {
  std::size_t taken = 1;
  try {
    StoreTransaction transaction;
    // Taken once the lock is held, so that the changes queued while it was awaited join in.
    std::vector<QueuedChange*> group;
    {
      std::lock_guard guard(queue.mutex);
      taken = std::min(queue.waiting.size(), MAX_GROUP);
      group.assign(queue.waiting.begin(), queue.waiting.begin() + taken);
    }
    bool changed = false;
    for (QueuedChange* queued : group)
      changed |= (*queued->change)(transaction);
    if (changed) {
      const ShownWhileSaving shown(transaction.document());
      transaction.commit();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  return taken;
}

}  // namespace

void commit_grouped(const DocumentChange& change) {
  if (store_lock().held_by_this_thread()) {
    // The leader would wait for the lock this thread holds.
    StoreTransaction transaction;
    if (change(transaction))
      transaction.commit();
    return;
  }

  CommitQueue& queue = commit_queue();
  QueuedChange mine{&change, nullptr, false};
  std::unique_lock lock(queue.mutex);
  queue.waiting.push_back(&mine);
  queue.turn.wait(lock, [&] { return mine.done || queue.waiting.front() == &mine; });
  if (!mine.done) {
    lock.unlock();
    std::exception_ptr failure;
    const std::size_t taken = lead_transaction(queue, failure);
    lock.lock();
    for (std::size_t i = 0; i < taken; ++i) {
      QueuedChange* finished = queue.waiting.front();
      queue.waiting.pop_front();
      finished->failure = failure;
      finished->done = true;
    }
    queue.turn.notify_all();
  }
  if (mine.failure)
    std::rethrow_exception(mine.failure);
}

}  // namespace tallyrun::storage
