// The real kavolinbar on a throw-away desktop: Xvfb, a D-Bus session bus and
// this test as the tray host (the StatusNotifierWatcher). The launcher starts
// the real kavolind beside it; the test reads and clicks the exported menu
// over D-Bus as a panel does. The whole test runs in a network namespace of
// its own, because the launcher starts the server without arguments, on its
// fixed default port.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set once in main before any test runs. SetUp skips every TrayLauncher test while it is not
// empty, because the server always uses its fixed port.
std::string isolationError;  // why the test could not get its own network

// A fresh network namespace with only the loopback interface, up.
void isolateNetwork() {
    // This fails without the right privilege. The error is then recorded and the process keeps the
    // network it had.
    if (unshare(CLONE_NEWNET) != 0) {
        isolationError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The comma expression sets the flag and writes it only after the read succeeded, because ||
    // stops at the first failing step.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0))
        isolationError = std::string("lo up: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
}

// Answers the first executable file `name` found in the PATH folders, or an empty path. An unset
// PATH falls back to /usr/bin:/bin.
fs::path findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Appended so that programs installed only in an sbin folder are still found.
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    // With <= the entry after the last colon is still tried. When find answers npos, substr clips
    // the length. For "a:b" with start 2, that gives "b".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        fs::path p = fs::path(dirs.substr(start, end - start)) / name;
        if (access(p.c_str(), X_OK) == 0) return p;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// Orphans become our children (we are a subreaper), so a process that is
// gone is one that neither runs nor waits as a zombie.
bool gone(pid_t pid) {
    // Our own zombie child is reaped here. Otherwise, signal 0 tells whether the pid exists at
    // all.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that still exists may be a zombie of another parent. Its state letter comes two
    // characters after the last ')'. rfind is used because the name inside the parentheses may
    // itself contain ')'. An unreadable stat gives an empty string and counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    size_t close = s.rfind(')');
    return close == std::string::npos || (close + 2 < s.size() && s[close + 2] == 'Z');
}

// Ended and reaped by its parent: had the launcher left the server to us, it
// would at least wait here as our zombie.
bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Checks gone() every 20 ms until it holds or `timeout` (30 s by default) has passed. Answers
// whether the process went away in time.
bool waitGone(pid_t pid, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    // Only numeric entries are processes. A process that ends during the scan leaves an empty read
    // with no parentheses and is skipped.
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename();
        if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        size_t open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // The name is the kernel's comm, which is cut to 15 characters, so `name` must be given as
        // the kernel stores it.
        std::string comm = s.substr(open + 1, close - open - 1);
        // After ") " come the state and the parent pid. For example, "412 (kavolind) S 400 ..."
        // gives state 'S' and ppid 400.
        std::istringstream rest(s.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        // Zombies are left out, so a server that has ended but is not yet reaped is not counted.
        if (ppid == parent && comm == name && state != 'Z') out.push_back(std::stoi(n));
    }
    return out;
}

// Runs the default GLib main context between checks, so the watcher object and other sources of
// this process are served while the test waits. Answers false once the deadline passes first.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Dispatches everything that is ready without blocking, then sleeps before the next check.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Introspection data for the watcher this process plays. The method handler acts only on
// RegisterStatusNotifierItem. The signals are declared but never emitted.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// One top-level entry as GetLayout reports it. The defaults apply to properties the exporter
// leaves out: visible and enabled count as true, and toggleState -1 means no state was sent.
struct TrayItem {
    int id = 0;
    std::string type;  // "separator" or ""
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::string toggleType;
    int toggleState = -1;
    std::string shortcut;  // "Control+o"
};

// The desktop: X server, session bus, tray host. One per test.
class Desktop {
public:
    // Each step sets `error` and returns on failure, leaving the later members empty. Tests check
    // `error` before using anything else.
    Desktop() {
        fs::path xvfb = findProgram("Xvfb"), dbus = findProgram("dbus-daemon");
        if (xvfb.empty() || dbus.empty()) {
            error = "Xvfb or dbus-daemon missing (scripts/install-deps.sh installs them)";
            return;
        }
        // -displayfd 1 makes Xvfb choose a free display number and write it to its standard
        // output. -nolisten tcp keeps it off the network.
        x = std::make_unique<Child>(std::vector<std::string>{xvfb.string(), "-displayfd", "1", "-nolisten", "tcp",
                                                             "-screen", "0", "800x600x24"});
        auto n = x->waitForLine("", 20s);
        if (!n) {
            error = "Xvfb did not start: " + x->err();
            return;
        }
        // The line Xvfb writes is its display number; with a colon in front, 99 becomes :99.
        display = ":" + *n;
        // --nofork keeps the bus daemon as the started process itself. --print-address=1 writes
        // its address to standard output as the line starting with unix:.
        bus = std::make_unique<Child>(
            std::vector<std::string>{dbus.string(), "--session", "--nofork", "--print-address=1"});
        auto a = bus->waitForLine("unix:", 20s);
        if (!a) {
            error = "dbus-daemon did not start: " + bus->err();
            return;
        }
        busAddress = *a;
        startWatcher();
    }

    // The watcher is unregistered before the connection closes. The X server and the bus are held
    // by the Child members, which are destroyed after this body.
    ~Desktop() {
        if (watcherId) g_dbus_connection_unregister_object(conn, watcherId);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (nodeInfo) g_dbus_node_info_unref(nodeInfo);
    }

    // The item's bus name and object path once a launcher registered it.
    bool waitForItem(std::chrono::milliseconds timeout) {
        // Returns once the watcher's method handler has stored the caller's unique name.
        return pumpUntil([this] { return !itemSender.empty(); }, timeout);
    }

    GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
        GError* err = nullptr;
        // Calls go to the unique name that registered the item. An error fails the current test,
        // and the caller then gets null.
        GVariant* r = g_dbus_connection_call_sync(conn, itemSender.c_str(), path.c_str(), iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (err) {
            ADD_FAILURE() << method << ": " << err->message;
            g_error_free(err);
        }
        return r;
    }

    // Reads a string property of the item, such as Title, IconName or Menu. Answers empty when the
    // call failed.
    std::string itemProperty(const char* name) {
        GVariant* r = call(itemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!r) return "";
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::string s = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        g_variant_unref(r);
        return s;
    }

    // Asks for the whole layout from the root: id 0, depth -1 (unlimited) and no property filter.
    // Each top-level child becomes one TrayItem.
    std::vector<TrayItem> menu() {
        std::vector<TrayItem> items;
        GVariant* r = call(menuPath, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!r) return items;
        guint32 revision;
        GVariant* root;
        // The reply holds the layout revision and the root node (id, properties, children). The
        // children sit at index 2, each boxed in a variant.
        g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            TrayItem it;
            GVariant* props;
            g_variant_get_child(child, 0, "i", &it.id);
            props = g_variant_get_child_value(child, 1);
            GVariantDict d;
            g_variant_dict_init(&d, props);
            const char* s;
            gboolean b;
            gint32 n;
            // "&s" borrows the string from the dict, so each value is copied into the TrayItem
            // before g_variant_dict_clear.
            if (g_variant_dict_lookup(&d, "type", "&s", &s)) it.type = s;
            if (g_variant_dict_lookup(&d, "label", "&s", &s)) it.label = s;
            if (g_variant_dict_lookup(&d, "visible", "b", &b)) it.visible = b;
            if (g_variant_dict_lookup(&d, "enabled", "b", &b)) it.enabled = b;
            if (g_variant_dict_lookup(&d, "toggle-type", "&s", &s)) it.toggleType = s;
            if (g_variant_dict_lookup(&d, "toggle-state", "i", &n)) it.toggleState = n;
            // A shortcut is an array of key combinations, each an array of key names. Only the
            // first combination is kept, joined with +, so [["Control","o"]] gives "Control+o".
            if (GVariant* sc = g_variant_dict_lookup_value(&d, "shortcut", G_VARIANT_TYPE("aas"))) {
                if (g_variant_n_children(sc) > 0) {
                    GVariant* keys = g_variant_get_child_value(sc, 0);
                    for (gsize k = 0; k < g_variant_n_children(keys); ++k) {
                        GVariant* key = g_variant_get_child_value(keys, k);
                        it.shortcut += (k ? "+" : "") + std::string(g_variant_get_string(key, nullptr));
                        g_variant_unref(key);
                    }
                    g_variant_unref(keys);
                }
                g_variant_unref(sc);
            }
            g_variant_dict_clear(&d);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
            if (it.visible) items.push_back(it);  // what a panel shows
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(r);
        return items;
    }

    // Separators have no label and appear as "---", as in the tests' expected lists.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (auto& it : menu()) out.push_back(it.type == "separator" ? "---" : it.label);
        return out;
    }

    // Clicks the item with `label`, as a panel does when the user picks it.
    void click(const std::string& label) {
        // The label is looked up in a fresh layout, so the id sent is the one the exporter uses
        // now. Only the first match is clicked. The clicked event carries an int32 0 as data and
        // timestamp 0.
        for (auto& it : menu()) {
            if (it.label != label) continue;
            GVariant* r = call(menuPath, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", it.id, "clicked", g_variant_new_int32(0), 0u));
            if (r) g_variant_unref(r);
            return;
        }
        ADD_FAILURE() << "no menu item " << label;
    }

    // True once the first visible entry shows `label`. The tests use the first entry's text to
    // learn that the server has come up.
    bool waitForFirstLabel(const std::string& label, std::chrono::milliseconds timeout) {
        return pumpUntil(
            [&] {
                auto l = labels();
                return !l.empty() && l[0] == label;
            },
            timeout);
    }

    std::string error;
    std::string display;
    std::string busAddress;
    std::unique_ptr<Child> x;
    std::unique_ptr<Child> bus;
    GDBusConnection* conn = nullptr;
    // itemSender and itemPath are filled by the watcher's handler. menuPath is set by the fixture
    // from the item's Menu property.
    std::string itemSender;
    std::string itemPath;
    std::string menuPath;

private:
    void startWatcher() {
        GError* err = nullptr;
        // A connection of its own to the private bus, authenticated and registered with the bus
        // daemon like any client.
        conn = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!conn) {
            error = std::string("bus: ") + err->message;
            g_error_free(err);
            return;
        }
        // This process must keep running when the bus it serves is ended, as in the session bus
        // case.
        g_dbus_connection_set_exit_on_close(conn, FALSE);
        nodeInfo = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // Static, so the table outlives the registration. `self` is this Desktop, passed as user
        // data below, so the object must stay at its address while registered.
        static const GDBusInterfaceVTable vtable = {
            .method_call =
                [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
                    auto* d = static_cast<Desktop*>(self);
                    // Only registration is recorded: the caller's unique name and the object path
                    // it sent. Every method call gets an empty reply.
                    if (std::string(method) == "RegisterStatusNotifierItem") {
                        const char* service;
                        g_variant_get(params, "(&s)", &service);
                        d->itemSender = sender;
                        d->itemPath = service;
                    }
                    g_dbus_method_invocation_return_value(inv, nullptr);
                },
            .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                               gpointer) -> GVariant* {
                std::string p = prop;
                // Reports a host as present and protocol version 0. Any other property, including
                // the item list, gets an empty string array.
                if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (p == "ProtocolVersion") return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
        };
        // interfaces[0] is the only interface in kWatcherXml.
        watcherId = g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", nodeInfo->interfaces[0], &vtable,
                                                      this, nullptr, &err);
        if (!watcherId) {
            error = std::string("watcher: ") + err->message;
            g_error_free(err);
            return;
        }
        // The launcher's item looks for the watcher under this well-known name. Flag 4 keeps the
        // request out of the queue when the name is already owned.
        GVariant* r = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) {
            error = std::string("RequestName: ") + err->message;
            g_error_free(err);
            return;
        }
        g_variant_unref(r);
    }

    GDBusNodeInfo* nodeInfo = nullptr;
    guint watcherId = 0;
};

class TrayLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped, not failed, when main could not get a private network.
        if (!isolationError.empty()) GTEST_SKIP() << "no network namespace of our own: " << isolationError;
        ASSERT_TRUE(desktop_.error.empty()) << desktop_.error;
        // The browser: a stand-in that notes the address it was asked to open.
        writeFile(tmp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (tmp_ / "opened").string() + "'\n");
        fs::permissions(tmp_ / "bin/xdg-open", fs::perms::owner_all);
        fs::create_directories(tmp_ / "run");
        // Mode 0700 replaces any other bits, because XDG_RUNTIME_DIR must be private to its owner.
        fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        const char* path = std::getenv("PATH");
        // Points display, bus, home, config, data and runtime folders at this test's desktop and
        // temporary folder. The temporary bin folder comes first in PATH so its xdg-open is the
        // one found.
        env_ = {
            {"DISPLAY", desktop_.display},
            {"DBUS_SESSION_BUS_ADDRESS", desktop_.busAddress},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"HOME", (tmp_ / "home").string()},
            {"XDG_CONFIG_HOME", (tmp_ / "home/.config").string()},
            {"XDG_DATA_HOME", (tmp_ / "home/.local/share").string()},
            {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
            {"KVL_DATA", (tmp_ / "data").string()},
            {"PATH", (tmp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            // GTK keeps its one-time allocations until the process ends.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
    }

    // Starts kavolinbar, waits until it registered with the tray and its
    // server announced itself; answers the server's pid.
    pid_t startRunning() {
        bar_ = std::make_unique<Child>(std::vector<std::string>{builtProgram("launcher/kavolinbar").string()}, env_);
        if (!desktop_.waitForItem(30s)) {
            ADD_FAILURE() << "no tray item registered: " << bar_->err();
            return -1;
        }
        // The path ends in the id "kavolinbar" that createStatusItem gives the indicator.
        EXPECT_EQ(desktop_.itemPath, "/org/ayatana/NotificationItem/kavolinbar");
        // The item names its exported menu object through its Menu property, and all menu calls go
        // there.
        desktop_.menuPath = desktop_.itemProperty("Menu");
        if (!desktop_.waitForFirstLabel("Kavolin Media Server · läuft", 60s)) {
            ADD_FAILURE() << "server not announced; menu: " << testing::PrintToString(desktop_.labels()) << bar_->err();
            return -1;
        }
        // Exactly one live kavolind must be a direct child of the launcher. Its pid lets the tests
        // follow the server's end.
        auto servers = childrenNamed(bar_->pid(), "kavolind");
        EXPECT_EQ(servers.size(), 1u);
        return servers.empty() ? -1 : servers[0];
    }

    static std::optional<std::string> version() {
        // The server's fixed port on the namespace's loopback. No answer or any status but 200
        // means no server is running.
        auto reply = httpGet("http://127.0.0.1:8790/api/info");
        if (reply.status != 200) return std::nullopt;
        return std::string(boost::json::parse(reply.body).at("version").as_string());
    }

    bool serverLogged(const std::string& text) {
        // The log lies in the folder given to the server as KVL_DATA in env_.
        return readFile(tmp_ / "data/protokoll.jsonl").find(text) != std::string::npos;
    }

    // Members are destroyed in reverse order: bar_ first, then env_ and tmp_, and the desktop
    // last. The launcher's Child therefore goes before the display and bus it uses.
    Desktop desktop_;
    TempDir tmp_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> bar_;
};

TEST_F(TrayLauncher, MenuActionsAndSigtermEndsTheServerToo) {
    pid_t server = startRunning();
    ASSERT_GT(server, 0);
    EXPECT_EQ(version(), "0.5");

    EXPECT_EQ(desktop_.itemProperty("Title"), "Kavolin Media Server");
    EXPECT_EQ(desktop_.itemProperty("IconName"), "kavolinbar");
    // The name kavolinbar is used only when kavolinbar.svg lies beside the executable, and the
    // theme path is then that folder.
    EXPECT_TRUE(fs::exists(fs::path(desktop_.itemProperty("IconThemePath")) / "kavolinbar.svg"));

    // As root in its own network the server also has port 80: the short address.
    const std::vector<std::string> expected = {
        "Kavolin Media Server · läuft", "kavolin.local", "Im Heimnetz immer unter dieser Adresse", "---",
        "Im Browser öffnen",           "Adresse kopieren", "Beim Anmelden starten", "---",
        "Server neu starten",          "Server beenden"};
    EXPECT_EQ(desktop_.labels(), expected);
    auto items = desktop_.menu();
    ASSERT_EQ(items.size(), expected.size());
    // Indices follow `expected`, separators included. Entries 0 and 2 only inform and cannot be
    // clicked. 4 and 5 open and copy, 6 is the login check item, and 8 and 9 restart and quit.
    EXPECT_FALSE(items[0].enabled);
    EXPECT_FALSE(items[2].enabled);
    EXPECT_TRUE(items[4].enabled);
    EXPECT_EQ(items[4].shortcut, "Control+o");
    EXPECT_EQ(items[5].shortcut, "Control+c");
    EXPECT_EQ(items[6].toggleType, "checkmark");
    // Unchecked, because the fresh home holds no autostart entry yet.
    EXPECT_EQ(items[6].toggleState, 0);
    EXPECT_EQ(items[8].shortcut, "Control+r");
    EXPECT_EQ(items[9].shortcut, "Control+q");

    // The open action runs xdg-open with the address as its only argument. The first xdg-open on
    // PATH writes it as one line.
    desktop_.click("Im Browser öffnen");
    EXPECT_TRUE(pumpUntil([&] { return readFile(tmp_ / "opened") == "http://kavolin.local\n"; }, 10s))
        << readFile(tmp_ / "opened");

    desktop_.click("Adresse kopieren");
    // A second GDK connection to the test display reads the clipboard as another client would. It
    // is polled until the launcher's copy arrives.
    GdkDisplay* display = gdk_display_open(desktop_.display.c_str());
    ASSERT_TRUE(display);
    std::string copied;
    pumpUntil(
        [&] {
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
            copied = text ? text : "";
            g_free(text);
            return copied == "http://kavolin.local";
        },
        10s);
    gdk_display_close(display);
    EXPECT_EQ(copied, "http://kavolin.local");

    fs::path autostart = tmp_ / "home/.config/autostart/kavolinbar.desktop";
    desktop_.click("Beim Anmelden starten");
    // toggleState 1 means checked. The expected unquoted Exec line assumes the build path has no
    // character that needs quoting.
    EXPECT_TRUE(pumpUntil([&] { return desktop_.menu().at(6).toggleState == 1; }, 10s));
    EXPECT_NE(readFile(autostart).find("Exec=" + builtProgram("launcher/kavolinbar").string() + "\n"), std::string::npos)
        << readFile(autostart);
    desktop_.click("Beim Anmelden starten");
    // The menu may be redrawn from a status poll before the click is handled:
    // wait for both the mark and the file.
    EXPECT_TRUE(pumpUntil([&] { return desktop_.menu().at(6).toggleState == 0 && !fs::exists(autostart); }, 10s));
    EXPECT_FALSE(fs::exists(autostart));

    // Restart must end the old server before a new one comes up. The new server has a different
    // pid and is again the only kavolind child.
    desktop_.click("Server neu starten");
    EXPECT_TRUE(waitGone(server)) << "the old server did not end";
    ASSERT_TRUE(desktop_.waitForFirstLabel("Kavolin Media Server · läuft", 60s));
    auto servers = childrenNamed(bar_->pid(), "kavolind");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_NE(servers[0], server);
    server = servers[0];
    EXPECT_EQ(version(), "0.5");

    // SIGTERM reaches the launcher's signal handler, which quits like the menu does. The launcher
    // must exit with status 0 after reaping its server itself, leaving no zombie for this
    // subreaper.
    bar_->signal(SIGTERM);
    EXPECT_EQ(bar_->wait(30s), 0) << bar_->err();
    EXPECT_TRUE(reaped(server)) << "the launcher did not wait for kavolind";
    EXPECT_TRUE(serverLogged("Server beendet"));  // it ended by its own orderly stop
    // With the server gone, nothing answers on the port.
    EXPECT_FALSE(version());
}

TEST_F(TrayLauncher, QuitFromTheMenuEndsBoth) {
    pid_t server = startRunning();
    ASSERT_GT(server, 0);
    // Quitting from the menu must end the launcher with status 0, after it has waited for and
    // reaped its server.
    desktop_.click("Server beenden");
    EXPECT_EQ(bar_->wait(30s), 0) << bar_->err();
    EXPECT_TRUE(reaped(server));
    EXPECT_TRUE(serverLogged("Server beendet"));
}

TEST_F(TrayLauncher, KilledLauncherLeavesNoServerBehind) {
    pid_t server = startRunning();
    ASSERT_GT(server, 0);
    // SIGKILL gives the launcher no chance to act. The server must still end through the
    // parent-death signal set when it started. This subreaper inherits it, and gone() reaps it.
    bar_->signal(SIGKILL);
    bar_->wait(10s);
    EXPECT_TRUE(waitGone(server)) << "kavolind orphaned";
    EXPECT_TRUE(serverLogged("Server beendet"));  // told by SIGTERM, not killed
}

// The graphical session ends: its X server or its session bus goes away.
class SessionEnd : public TrayLauncher, public testing::WithParamInterface<std::string> {};

// Ending Xvfb or the bus daemon with SIGTERM takes the display or the session bus away from the
// launcher. The launcher must still exit with 0 after ending its server.
TEST_P(SessionEnd, EndsTheLauncherAndTheServer) {
    pid_t server = startRunning();
    ASSERT_GT(server, 0);
    (GetParam() == "display" ? desktop_.x : desktop_.bus)->signal(SIGTERM);
    EXPECT_EQ(bar_->wait(30s), 0) << "the launcher outlived its " << GetParam() << ": " << bar_->err();
    EXPECT_TRUE(reaped(server));
    EXPECT_TRUE(serverLogged("Server beendet"));
}

// The name generator gives each parameter a test name without spaces, since gtest does not accept
// spaces there.
INSTANTIATE_TEST_SUITE_P(TrayLauncher, SessionEnd, testing::Values("display", "session bus"),
                         [](const auto& info) { return info.param == "display" ? "Display" : "SessionBus"; });

}  // namespace
}  // namespace kvl::test

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is per thread, and children
    // inherit it from the thread that starts them.
    kvl::test::isolateNetwork();
    // As a subreaper, this process inherits orphans of its descendants. This lets gone() and
    // reaped() tell an orphaned server from one its launcher reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // GTK reads the clipboard of each test's own display; no default display,
    // and no accessibility bridge (a session service this desktop lacks).
    setenv("NO_AT_BRIDGE", "1", 1);
    // Only X11, matching GDK_BACKEND in each launcher's environment and the Xvfb displays.
    gdk_set_allowed_backends("x11");
    // Sets GTK up without a default display, since each test opens its own. GTK takes its options
    // out of argv before gtest reads the rest.
    gtk_parse_args(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
