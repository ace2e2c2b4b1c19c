#pragma once
// The store transaction: the one way every store operation reads and changes the document.
// Internal to the store.

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>

#include "store/config_file.h"
#include "store/config_lock.h"

namespace tallyrun::storage {

// The transaction rule as one scoped guard: enter the lock, load once, change document() in
// memory, commit() at most once, leave. Errors inside pass on unchanged.
//
// On leaving, still inside the lock, the document is kept for the next load when it is known to
// equal the file: after a successful commit, or when the transaction did not change it. Hence the
// contract for every operation: a transaction that changes its document either commits, or calls
// discard() before it ends normally. One that ends by an exception (a failed commit included)
// keeps nothing.
class StoreTransaction {
 public:
  StoreTransaction();
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  boost::json::object& document() noexcept { return loaded_.document; }
  // Appends `entry` to the "logs" section and drops its oldest entries beyond `keep_newest`.
  // Throws StoreError when the section is not an array. A transaction that appends this way must
  // change the log in no other way: its save copies the text of the entries it kept.
  void append_log(boost::json::object entry, std::size_t keep_newest);
  void commit();
  // The document has changes that will not be saved: it must not be kept.
  void discard() noexcept { loaded_.version.reset(); }

 private:
  std::unique_lock<ConfigLock> guard_;
  LoadedDocument loaded_;
  std::optional<LogAppends> log_appends_;
  int exceptions_at_entry_ = std::uncaught_exceptions();
  bool committed_ = false;
};

}  // namespace tallyrun::storage
