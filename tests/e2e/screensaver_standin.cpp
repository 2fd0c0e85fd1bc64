// The desktop's idle inhibitor as the end-to-end tests see it, on the session bus (the test's
// private one): the screen saver (org.freedesktop.ScreenSaver, as KDE, Xfce and others have it),
// or with --session-manager the GNOME session (org.gnome.SessionManager, which GTK's application
// inhibit calls). Appends each inhibit call to a file, one line each:
//   Inhibit <application> <cookie>
//   UnInhibit <cookie>
// The file gets the line "ready" once the name is owned. Runs until killed.
//   screensaver_standin FILE [--session-manager]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char kScreenSaver[] = R"XML(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application_name" direction="in"/>
      <arg type="s" name="reason_for_inhibit" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
)XML";

// What GTK asks of the GNOME session: a client registration at startup, and the inhibit calls.
const char kSessionManager[] = R"XML(
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="inhibit_cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="inhibit_cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
</node>
)XML";

std::string g_file;
guint32 g_next_cookie = 41;

void append(const std::string& line) {
  if (FILE* f = std::fopen(g_file.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterClient") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", "/org/gnome/SessionManager/Client1"));
  } else if (g_strcmp0(method, "IsInhibited") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (g_strcmp0(method, "Inhibit") == 0) {
    const char* application = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
      g_variant_get(parameters, "(&s&s)", &application, nullptr);
    } else {
      g_variant_get(parameters, "(&su&su)", &application, nullptr, nullptr, nullptr);
    }
    const guint32 cookie = ++g_next_cookie;
    append(std::string("Inhibit ") + application + " " + std::to_string(cookie));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
  } else {
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    // UnInhibit of the screen saver, Uninhibit of the session.
    append("UnInhibit " + std::to_string(cookie));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool session_manager = argc == 3 && std::string(argv[2]) == "--session-manager";
  if (argc != 2 && !session_manager) {
    std::fprintf(stderr, "usage: screensaver_standin FILE [--session-manager]\n");
    return 2;
  }
  g_file = argv[1];
  struct Owned {
    GDBusNodeInfo* node;
    std::vector<const char*> paths;
  } owned{g_dbus_node_info_new_for_xml(session_manager ? kSessionManager : kScreenSaver, nullptr),
          session_manager
              ? std::vector<const char*>{"/org/gnome/SessionManager"}
              : std::vector<const char*>{"/org/freedesktop/ScreenSaver", "/ScreenSaver"}};
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_bus_own_name(
      G_BUS_TYPE_SESSION,
      session_manager ? "org.gnome.SessionManager" : "org.freedesktop.ScreenSaver",
      G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, gpointer data) {
        auto* o = static_cast<Owned*>(data);
        for (const char* path : o->paths) {
          g_dbus_connection_register_object(bus, path, o->node->interfaces[0], &vtable, nullptr,
                                            nullptr, nullptr);
        }
      },
      [](GDBusConnection*, const char*, gpointer) { append("ready"); },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "screensaver_standin: cannot own the name\n");
        std::exit(1);
      },
      &owned, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
