#include "linux/gtk_platform.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "linux/autostart.h"
#include "linux/server_process.h"

namespace kvl::launcher {

namespace {

struct ActionTarget {
    GtkPlatform* platform;
    std::function<void(Action)>* onAction;
    Action action;
};

void onActivate(GtkMenuItem*, gpointer data) {
    auto* t = static_cast<ActionTarget*>(data);
    auto* onAction = t->onAction;
    Action action = t->action;
    // Acting later keeps the menu alive while GTK still delivers this signal:
    // most actions replace it.
    t->platform->runOnMainThread([onAction, action] { (*onAction)(action); });
}

GtkWidget* addressItem(const std::string& address) {
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* label = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped(
        "<span font_family=\"monospace\" weight=\"semibold\" size=\"15360\">%s</span>", address.c_str());
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(item), label);
    return item;
}

}  // namespace

TrayIcon trayIcon() {
    if (auto icon = besideExecutable("kavolinbar.svg")) return {"kavolinbar", icon->parent_path().string()};
    return {"media-playback-start", ""};
}

GtkPlatform::GtkPlatform(std::function<void(Action)> onAction) : onAction_(std::move(onAction)) {}

GtkPlatform::~GtkPlatform() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

void GtkPlatform::createStatusItem(std::string_view toolTip) {
    TrayIcon icon = trayIcon();
    indicator_ = app_indicator_new_with_path("kavolinbar", icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon.themePath.empty() ? nullptr : icon.themePath.c_str());
    app_indicator_set_icon_full(indicator_, icon.name.c_str(), "Kavolin");
    // Status items have no tool tip of their own; hosts show the title.
    app_indicator_set_title(indicator_, std::string(toolTip).c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkPlatform::setMenu(const Menu& menu) {
    GtkWidget* m = gtk_menu_new();
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(m), accel);
    g_object_unref(accel);
    for (const MenuItem& it : menu) {
        GtkWidget* w;
        switch (it.kind) {
            case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
            case MenuItem::Kind::Address: w = addressItem(it.title); break;
            case MenuItem::Kind::Text:
                if (it.action == Action::ToggleLogin) {
                    w = gtk_check_menu_item_new_with_label(it.title.c_str());
                    // Before the handler is connected: setting the state activates the item.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
                } else {
                    w = gtk_menu_item_new_with_label(it.title.c_str());
                }
                break;
        }
        if (it.kind != MenuItem::Kind::Separator) gtk_widget_set_sensitive(w, it.enabled);
        if (it.key != 0)
            gtk_widget_add_accelerator(w, "activate", accel, gdk_unicode_to_keyval(static_cast<guint32>(it.key)),
                                       GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        if (it.action != Action::None) {
            auto* target = new ActionTarget{this, &onAction_, it.action};
            g_signal_connect_data(w, "activate", G_CALLBACK(onActivate), target,
                                  [](gpointer d, GClosure*) { delete static_cast<ActionTarget*>(d); },
                                  GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_widget_show_all(m);
    GtkWidget* old = menu_;
    menu_ = m;
    g_object_ref_sink(menu_);
    if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (old) {
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
}

std::optional<std::filesystem::path> GtkPlatform::serverProgram() { return besideExecutable("kavolind"); }

std::unique_ptr<ServerProcess> GtkPlatform::startProcess(const std::filesystem::path& program, ProcessEvents events) {
    return startServerProcess(program, std::move(events));
}

void GtkPlatform::runOnMainThread(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void GtkPlatform::openAddress(const std::string& url) {
    // No shell: the address is one argument. GLib's spawn detaches the
    // browser from us, so quitting the launcher leaves it open.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

void GtkPlatform::copyText(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // A clipboard manager keeps the text after the launcher has ended.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

bool GtkPlatform::loginItemEnabled() { return autostartEnabled(autostartFile()); }

void GtkPlatform::setLoginItemEnabled(bool enabled) {
    auto file = autostartFile();
    if (enabled)
        (void)enableAutostart(file, executablePath());
    else
        (void)disableAutostart(file);
}

void GtkPlatform::terminateApp() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace kvl::launcher
