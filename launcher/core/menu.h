#pragma once
// The launcher's menu as plain data: what each front-end draws. Rebuilt whole
// from the state whenever that changes; its items are always the same ones,
// those without an address hidden, so a front-end may update its menu in place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::launcher {

inline constexpr std::string_view kToolTip = "Kavolin Media Server";
inline constexpr std::string_view kTitleRunning = "Kavolin Media Server · läuft";
inline constexpr std::string_view kTitleStarting = "Kavolin Media Server · startet …";
inline constexpr std::string_view kAddressHint = "Im Heimnetz immer unter dieser Adresse";
inline constexpr std::string_view kOpenWeb = "Im Browser öffnen";
inline constexpr std::string_view kCopyURL = "Adresse kopieren";
inline constexpr std::string_view kLoginItem = "Beim Anmelden starten";
inline constexpr std::string_view kRestart = "Server neu starten";
inline constexpr std::string_view kQuit = "Server beenden";

enum class Action { NoAction, OpenWeb, CopyURL, ToggleLogin, Restart, Quit };

struct MenuItem {
    enum class Kind {
        Text,       // an ordinary title
        Address,    // the web address: monospaced system font, 15 points, semibold
        Separator,
    };
    Kind kind = Kind::Text;
    std::string title;
    bool visible = true;
    bool enabled = false;
    bool checked = false;
    char key = 0;  // key equivalent, used with the platform's command modifier; 0 for none
    Action action = Action::NoAction;

    bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

struct MenuState {
    std::optional<std::string> url;  // from the last ready line; none before the first
    bool running = false;
    bool loginItemEnabled = false;
};

Menu buildMenu(const MenuState& state);

// The address as the menu shows it: every "http://" removed.
std::string displayAddress(std::string_view url);

}  // namespace kvl::launcher
