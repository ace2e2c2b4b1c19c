#include "store/saving_view.h"

#include <mutex>

#include "store/config_lock.h"
#include "store/custom_pricing.h"

namespace tallyrun::storage {
namespace {

std::mutex view_mutex;
std::shared_ptr<const SavingView> shown;  // guarded by view_mutex

}  // namespace

ShownWhileSaving::ShownWhileSaving(const boost::json::object& document) {
  const boost::json::value* agents = document.if_contains("agents");
  const boost::json::value* settings = document.if_contains("settings");
  if (agents == nullptr || !agents->is_array() || settings == nullptr || !settings->is_object())
    return;
  auto view = std::make_shared<const SavingView>(
      SavingView{agents->get_array(), settings->get_object(), custom_pricing_section(document)});
  std::lock_guard guard(view_mutex);
  shown = std::move(view);
}

ShownWhileSaving::~ShownWhileSaving() {
  std::shared_ptr<const SavingView> withdrawn;  // released outside the mutex
  std::lock_guard guard(view_mutex);
  withdrawn = std::move(shown);
}

std::shared_ptr<const SavingView> saving_view() {
  if (store_lock().held_by_this_thread())
    return nullptr;
  std::lock_guard guard(view_mutex);
  return shown;
}

}  // namespace tallyrun::storage
