#pragma once
// The desktop shell the main process hands over to: tray icon, notifications, dashboard window.

#include <string>

#include "launcher/launch_context.h"

namespace tallyrun::launcher {

// The platform's tray facility, by the name the browser-only message gives it.
std::string tray_facility_name();

// Sets up the tray and runs its loop on the calling (main) thread until Quit. Returns false at
// once, having done nothing, when the tray facility or the drawing facility is not available.
bool run_desktop_shell(LaunchContext& context);

}  // namespace tallyrun::launcher
