#include "team/team_zone.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <date/tz.h>

#include "store/storage.h"

namespace tallyrun::team {
namespace {

class NamedZone final : public storage::PeriodZone {
 public:
  explicit NamedZone(const date::time_zone* zone) noexcept : zone_(zone) {}

  std::optional<std::int64_t> utc_offset(std::int64_t utc_seconds) const override {
    try {
      const date::sys_seconds when{std::chrono::seconds{utc_seconds}};
      return zone_->get_info(when).offset.count();
    } catch (const std::exception&) {
      return std::nullopt;  // an instant beyond what the zone's data covers has no offset
    }
  }

 private:
  const date::time_zone*
      zone_;  // owned by the library's database, which lives as long as the process
};

}  // namespace

std::shared_ptr<const storage::PeriodZone> team_zone(std::string_view iana_name) {
  try {
    return std::make_shared<NamedZone>(date::locate_zone(std::string(iana_name)));
  } catch (const std::exception&) {
    throw storage::StoreError(storage::StoreError::Kind::value_error,
                              "\"" + std::string(iana_name) +
                                  "\" is not a time zone this system knows (an IANA name such as "
                                  "\"Europe/Paris\" is needed)");
  }
}

std::string local_zone_name() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':')
      name.remove_prefix(1);
    try {
      return date::locate_zone(std::string(name))->name();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
      // A POSIX rule rather than a name: the system's own setting is the best guess.
    }
  }
  try {
    return date::current_zone()->name();
  } catch (const std::exception&) {
    return "UTC";
  }
}

}  // namespace tallyrun::team
