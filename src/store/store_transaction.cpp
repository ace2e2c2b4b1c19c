#include "store/store_transaction.h"

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/json/array.hpp>

#include "store/config_file.h"
#include "store/config_lock.h"
#include "store/record_fields.h"
#include "store/storage.h"

namespace tallyrun::storage {

StoreTransaction::StoreTransaction() : guard_(store_lock()), loaded_(load()) {}

StoreTransaction::~StoreTransaction() {
  KeptDocument& kept = kept_document();
  if (std::uncaught_exceptions() > exceptions_at_entry_ || !loaded_.version) {
    kept.loaded = {};
    return;
  }
  kept.path = config_path();
  kept.loaded = std::move(loaded_);
}

void StoreTransaction::commit() {
  if (committed_)
    throw std::logic_error("a store transaction saves at most once");
  committed_ = true;
  // Until the save has succeeded the document stands for no file version: a failed save that the
  // caller catches must not leave it kept.
  std::optional<FileVersion> previous = std::move(loaded_.version);
  loaded_.version.reset();
  loaded_.version = save(loaded_.document, {.previous = previous ? &*previous : nullptr,
                                            .log_appends = log_appends_,
                                            .seals = &loaded_.seals,
                                            .spare_text = &loaded_.spare_text});
  if (previous)
    loaded_.spare_text = std::move(previous->text);
}

void StoreTransaction::append_log(boost::json::object entry, std::size_t keep_newest) {
  boost::json::array& logs = logs_section(loaded_.document);
  // Appends to a document that stands for no version of the file have no text to keep.
  if (!log_appends_ && loaded_.version)
    log_appends_.emplace();
  logs.push_back(std::move(entry));
  std::size_t dropped = 0;
  if (logs.size() > keep_newest) {
    dropped = logs.size() - keep_newest;
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  if (log_appends_) {
    log_appends_->appended += 1;
    log_appends_->dropped += dropped;
  }
}

}  // namespace tallyrun::storage
