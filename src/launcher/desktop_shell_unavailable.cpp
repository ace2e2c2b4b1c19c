// The shell of a build without a tray facility: every run is browser-only.

#include "launcher/desktop_shell.h"

namespace tallyrun::launcher {

std::string tray_facility_name() {
#if defined(_WIN32)
  return "Shell_NotifyIcon";
#elif defined(__APPLE__)
  return "NSStatusItem";
#else
  return "libayatana-appindicator3";
#endif
}

bool run_desktop_shell(LaunchContext&) {
  return false;
}

}  // namespace tallyrun::launcher
