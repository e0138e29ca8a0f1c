/*
 * Turns a MenuState into the launcher's menu and shortens the server address for display.
 * buildMenu always emits the same ten items in the same order. While no address is known it hides
 * the address and its hint instead of leaving them out, so item positions stay stable across
 * rebuilds.
 */
#include "core/menu.h"

namespace kvl::launcher {

namespace {

MenuItem text(std::string_view title) { return {.title = std::string(title)}; }

MenuItem separator() { return {.kind = MenuItem::Kind::Separator}; }

MenuItem command(std::string_view title, char key, Action action) {
    return {.title = std::string(title), .enabled = true, .key = key, .action = action};
}

}  // namespace

Menu buildMenu(const MenuState& state) {
    Menu m;
    m.push_back(text(state.running ? kTitleRunning : kTitleStarting));
    bool known = state.url.has_value();
    m.push_back({.kind = MenuItem::Kind::Address, .title = known ? displayAddress(*state.url) : "", .visible = known});
    MenuItem hint = text(kAddressHint);
    hint.visible = known;
    m.push_back(hint);
    m.push_back(separator());
    m.push_back(command(kOpenWeb, 'o', Action::OpenWeb));
    m.push_back(command(kCopyURL, 'c', Action::CopyURL));
    // Key 0 gives the login item no key equivalent; its check mark mirrors loginItemEnabled.
    MenuItem login = command(kLoginItem, 0, Action::ToggleLogin);
    login.checked = state.loginItemEnabled;
    m.push_back(login);
    m.push_back(separator());
    m.push_back(command(kRestart, 'r', Action::Restart));
    m.push_back(command(kQuit, 'q', Action::Quit));
    return m;
}

std::string displayAddress(std::string_view url) {
    static constexpr std::string_view kScheme = "http://";
    std::string out;
    out.reserve(url.size());
    while (!url.empty()) {
        if (url.starts_with(kScheme)) {
            url.remove_prefix(kScheme.size());
            continue;
        }
        out.push_back(url.front());
        url.remove_prefix(1);
    }
    return out;
}

}  // namespace kvl::launcher
