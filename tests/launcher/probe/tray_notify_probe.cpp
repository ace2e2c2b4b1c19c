// Runs the desktop shell on the real Linux tray in the session it is given (DISPLAY and
// DBUS_SESSION_BUS_ADDRESS), with a stand-in notification service of its own on that bus. Once
// the loop runs it raises one notification from another thread, the way the proxy does. SIGUSR1
// chooses Quit. Its stand-in dashboard child, which Quit must terminate, is `sleep 59.25`.
// Prints, each on a line:
//   [Tallyrun] Running in system tray ...
//   notified <app> | <heading> | <body> | <icon>
// Exits 0 through Quit, 2 when there is no tray here, 3 when the service cannot be set up.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gio/gio.h>
#include <glib-unix.h>

#include "launcher/desktop_shell.h"
#include "proxy/notifications.h"

namespace {

using tallyrun::launcher::DesktopShell;

DesktopShell* shell = nullptr;

constexpr char SERVICE_XML[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
    "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_str_equal(method, "GetServerInformation")) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "probe", "test", "1", "1.2"));
    return;
  }
  if (g_str_equal(method, "GetCapabilities")) {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  const gchar *app, *icon, *heading, *body;
  g_variant_get_child(parameters, 0, "&s", &app);
  g_variant_get_child(parameters, 2, "&s", &icon);
  g_variant_get_child(parameters, 3, "&s", &heading);
  g_variant_get_child(parameters, 4, "&s", &body);
  std::printf("notified %s | %s | %s | %s\n", app, heading, body, icon);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

// The service runs on a thread and main context of its own: libnotify calls it synchronously from
// the tray loop's thread.
bool start_notification_service() {
  std::promise<bool> ready;
  std::thread([&ready] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(SERVICE_XML, &error) : nullptr;
    static const GDBusInterfaceVTable table = {on_call, nullptr, nullptr, {}};
    GVariant* reply =
        info && g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                  info->interfaces[0], &table, nullptr, nullptr,
                                                  &error)
            ? g_dbus_connection_call_sync(
                  bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
            : nullptr;
    guint32 outcome = 0;
    if (reply)
      g_variant_get(reply, "(u)", &outcome);
    ready.set_value(outcome == 1);  // primary owner
    g_main_loop_run(g_main_loop_new(context, FALSE));
  }).detach();
  return ready.get_future().get();
}

}  // namespace

int main() {
  if (!start_notification_service())
    return 3;
  tallyrun::launcher::ChildProcess dashboard =
      tallyrun::launcher::ChildProcess::start("/bin/sleep", {"59.25"});

  shell = new DesktopShell(dashboard, [] {});
  auto backend = tallyrun::launcher::open_tray_backend();
  if (!backend)
    return 2;
  g_idle_add(
      [](gpointer) -> gboolean {
        std::thread([] {
          tallyrun::proxy_server::notify("Tallyrun \u2014 budget cap reached",
                                         "Scraper hit its $5.00 cap and is now blocked.");
        }).detach();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Quit runs where a menu choice would: on the tray loop's thread.
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer) -> gboolean {
        shell->menu().at(4).action();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  shell->run(std::move(backend));
  return 4;  // the loop ended without Quit
}
