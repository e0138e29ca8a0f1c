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
    // Acted on from the main loop, not inside GTK's signal delivery: quitting
    // waits for the server, and the action updates this very menu.
    t->platform->runOnMainThread([onAction, action] { (*onAction)(action); });
}

}  // namespace

TrayIcon trayIcon() {
    if (auto icon = besideExecutable("kavolinbar.svg")) return {"kavolinbar", icon->parent_path().string()};
    return {"media-playback-start", ""};
}

GtkPlatform::GtkPlatform(std::function<void(Action)> onAction) : onAction_(std::move(onAction)) {}

// The item and its menus stay until the process ends: the D-Bus menu export
// may release its references to their widgets only later.
GtkPlatform::~GtkPlatform() = default;

void GtkPlatform::createStatusItem(std::string_view toolTip) {
    TrayIcon icon = trayIcon();
    indicator_ = app_indicator_new_with_path("kavolinbar", icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon.themePath.empty() ? nullptr : icon.themePath.c_str());
    app_indicator_set_icon_full(indicator_, icon.name.c_str(), "Kavolin");
    // Status items have no tool tip of their own; hosts show the title.
    app_indicator_set_title(indicator_, std::string(toolTip).c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// The launcher's menu keeps its items (only their look changes), so they are
// updated in place: the D-Bus menu export follows each widget's properties,
// while replacing widgets under it is not safe.
void GtkPlatform::setMenu(const Menu& menu) {
    bool sameShape = menu.size() == slots_.size();
    for (size_t i = 0; sameShape && i < menu.size(); ++i)
        sameShape = menu[i].kind == slots_[i].shown.kind && menu[i].action == slots_[i].shown.action;
    if (!sameShape) {
        buildMenu(menu);
        return;
    }
    for (size_t i = 0; i < menu.size(); ++i) apply(slots_[i], menu[i], false);
}

void GtkPlatform::buildMenu(const Menu& menu) {
    if (menu_) retired_.push_back(menu_);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    slots_.clear();
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_), accel);
    for (const MenuItem& it : menu) {
        Slot slot;
        switch (it.kind) {
            case MenuItem::Kind::Separator: slot.widget = gtk_separator_menu_item_new(); break;
            case MenuItem::Kind::Address:
                slot.widget = gtk_menu_item_new();
                slot.label = gtk_label_new(nullptr);
                gtk_label_set_xalign(GTK_LABEL(slot.label), 0);
                gtk_container_add(GTK_CONTAINER(slot.widget), slot.label);
                gtk_widget_show(slot.label);
                break;
            case MenuItem::Kind::Text:
                slot.widget = it.action == Action::ToggleLogin ? gtk_check_menu_item_new_with_label("")
                                                               : gtk_menu_item_new_with_label("");
                break;
        }
        if (it.key != 0)
            gtk_widget_add_accelerator(slot.widget, "activate", accel,
                                       gdk_unicode_to_keyval(static_cast<guint32>(it.key)), GDK_CONTROL_MASK,
                                       GTK_ACCEL_VISIBLE);
        if (it.action != Action::NoAction) {
            auto* target = new ActionTarget{this, &onAction_, it.action};
            slot.handler = g_signal_connect_data(
                slot.widget, "activate", G_CALLBACK(onActivate), target,
                [](gpointer d, GClosure*) { delete static_cast<ActionTarget*>(d); }, GConnectFlags(0));
        }
        slot.shown = it;
        apply(slot, it, true);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), slot.widget);
        slots_.push_back(slot);
    }
    g_object_unref(accel);
    if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(menu_));
}

void GtkPlatform::apply(Slot& slot, const MenuItem& item, bool initial) {
    const MenuItem& was = slot.shown;
    GtkWidget* w = slot.widget;
    if (initial || item.title != was.title) {
        if (slot.label) {
            gchar* markup = g_markup_printf_escaped(
                "<span font_family=\"monospace\" weight=\"semibold\" size=\"15360\">%s</span>", item.title.c_str());
            gtk_label_set_markup(GTK_LABEL(slot.label), markup);
            g_free(markup);
        } else if (item.kind == MenuItem::Kind::Text) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
        }
    }
    if (initial || item.visible != was.visible) gtk_widget_set_visible(w, item.visible);
    if (item.kind != MenuItem::Kind::Separator && (initial || item.enabled != was.enabled))
        gtk_widget_set_sensitive(w, item.enabled);
    // Against the widget itself: a click has already flipped it, whether or
    // not the change went through.
    if (GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != item.checked) {
        // Setting the state activates the item; that is no choice of the user.
        if (slot.handler) g_signal_handler_block(w, slot.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        if (slot.handler) g_signal_handler_unblock(w, slot.handler);
    }
    slot.shown = item;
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
