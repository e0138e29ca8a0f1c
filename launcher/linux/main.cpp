// kavolinbar on a Linux desktop: the tray item that runs kavolind.

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "core/launcher.h"
#include "linux/gtk_platform.h"

using kvl::launcher::Action;
using kvl::launcher::GtkPlatform;
using kvl::launcher::Launcher;

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("kavolinbar: keine grafische Sitzung gefunden\n", stderr);
        return 1;
    }
    Launcher* launcher = nullptr;
    GtkPlatform platform([&launcher](Action a) {
        if (launcher) launcher->perform(a);
    });
    Launcher app(platform);
    launcher = &app;

    // SIGTERM (also what GDBus raises when the session bus goes away),
    // SIGINT and SIGHUP (the terminal or the session ends) quit like the
    // menu does: the server is ended and waited for.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                static_cast<Launcher*>(data)->quit();
                return G_SOURCE_REMOVE;
            },
            &app);
    }

    app.applicationDidFinishLaunching();
    gtk_main();
    app.applicationWillTerminate();
    launcher = nullptr;
    return 0;
}
