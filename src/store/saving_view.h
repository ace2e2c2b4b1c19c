#pragma once
// The agents, the settings and the custom pricing as a grouped save is writing them, for reads that
// would otherwise wait behind the save. While a save holds the store lock no other writer can run,
// in this process or another, so these sections as the save left them are the store's latest state,
// and a read taken from them needs no lock and no disk. The proxy checks every call against them
// before it forwards it: without the view each check waits for whatever save is under way, and
// calls that wait there are calls that cannot join the next save.
//
// Should the save fail, a read taken from the view saw changes that were never kept. A grouped
// save carries only log entries and charges (and the rollover of a period that has run out,
// which the read would have made itself), so such a read errs towards less budget left.
// Internal to the store.

#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tallyrun::storage {

struct SavingView {
  boost::json::array agents;
  boost::json::object settings;
  boost::json::object custom_pricing;  // as get_custom_pricing() gives it
};

// Shows the sections of `document` for its own lifetime. Made by the thread that leads a grouped
// save, holding the store lock, once the group's changes are applied, and destroyed before that
// thread lets go of the lock, whether the save succeeded or not. Nothing is shown for a document
// whose sections have the wrong types: reads then take the lock and fail as they would have.
class ShownWhileSaving {
 public:
  explicit ShownWhileSaving(const boost::json::object& document);
  ~ShownWhileSaving();
  ShownWhileSaving(const ShownWhileSaving&) = delete;
  ShownWhileSaving& operator=(const ShownWhileSaving&) = delete;
};

// The view of the save under way in this process, or null when none is: the caller then reads
// through a transaction. A thread that holds the store lock always gets null, so that it reads
// the document it may be changing.
std::shared_ptr<const SavingView> saving_view();

}  // namespace tallyrun::storage
