#pragma once
// The proxy thread's body.

#include "launcher/launch_context.h"

namespace tallyrun::launcher {

// Serves the proxy service on 127.0.0.1 at the chosen port until the server stops. Any failure
// (the local access key cannot be had, the port cannot be bound, the loop fails) is written to
// proxy_error.log in the log directory and ends this thread only.
void run_proxy(const LaunchContext& context);

}  // namespace tallyrun::launcher
