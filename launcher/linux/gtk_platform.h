#pragma once
// The launcher's platform on a Linux desktop: a tray item through the
// StatusNotifierItem protocol (libayatana-appindicator3, GTK 3) with the menu
// exported over D-Bus, the GTK clipboard, xdg-open and an XDG autostart
// entry. All calls except runOnMainThread on the GTK main thread.

#include <functional>
#include <vector>

#include "core/platform.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace kvl::launcher {

class GtkPlatform final : public Platform {
public:
    // `onAction` runs the menu's actions; it is called from the main loop,
    // never inside the menu's own signal handling, so it may replace the menu.
    explicit GtkPlatform(std::function<void(Action)> onAction);
    ~GtkPlatform() override;
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    void createStatusItem(std::string_view toolTip) override;
    void setMenu(const Menu& menu) override;
    std::optional<std::filesystem::path> serverProgram() override;
    std::unique_ptr<ServerProcess> startProcess(const std::filesystem::path& program, ProcessEvents events) override;
    void runOnMainThread(std::function<void()> fn) override;
    void openAddress(const std::string& url) override;
    void copyText(const std::string& text) override;
    bool loginItemEnabled() override;
    void setLoginItemEnabled(bool enabled) override;
    void terminateApp() override;

private:
    // One menu item and what it shows now.
    struct Slot {
        GtkWidget* widget = nullptr;
        GtkWidget* label = nullptr;  // the address item's own label
        unsigned long handler = 0;   // our "activate" handler, 0 for none
        MenuItem shown;
    };

    void buildMenu(const Menu& menu);
    static void apply(Slot& slot, const MenuItem& item, bool initial);

    std::function<void(Action)> onAction_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<Slot> slots_;
    // Menus replaced by one of another shape (the launcher's menu keeps its
    // shape, so at most a fallback). Kept: the D-Bus menu export may still hold
    // their items after the switch.
    std::vector<GtkWidget*> retired_;
};

// The icon's name, and the folder to find it in (empty for a theme icon).
struct TrayIcon {
    std::string name;
    std::string themePath;
};
// Our own icon "kavolinbar.svg" beside the launcher; without it the theme's
// "media-playback-start".
TrayIcon trayIcon();

}  // namespace kvl::launcher
