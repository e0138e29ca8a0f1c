// kavolinbar on a Linux desktop: the tray item that runs kavolind.

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/launcher.h"
#include "linux/gtk_platform.h"

using kvl::launcher::Action;
using kvl::launcher::GtkPlatform;
using kvl::launcher::Launcher;

namespace {

// The one launcher of the process, for the lost-display handler below.
Launcher* activeLauncher = nullptr;

// The X server went away (the graphical session ended). GDK would end the
// process at once; the server is ended and waited for first. Xlib allows no
// return from here, and nothing here touches the display.
int displayLost(Display*) {
    if (activeLauncher) activeLauncher->applicationWillTerminate();
    _exit(0);
}

}  // namespace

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

    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        activeLauncher = &app;
        XSetIOErrorHandler(displayLost);
    }

    app.applicationDidFinishLaunching();
    gtk_main();
    app.applicationWillTerminate();
    activeLauncher = nullptr;
    launcher = nullptr;
    return 0;
}
