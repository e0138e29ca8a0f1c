/*
 * Checks buildMenu against hand-built expected menus for each server state, and displayAddress on
 * a few addresses. The expected items use literal titles rather than the header's constants, so a
 * change to a constant also fails here. The comparison goes through MenuItem's defaulted
 * operator==, so every field counts, visibility and key included.
 */
#include "core/menu.h"

#include <gtest/gtest.h>

namespace kvl::launcher {
namespace {

using Kind = MenuItem::Kind;

MenuItem text(const char* t) { return {.title = t}; }
MenuItem sep() { return {.kind = Kind::Separator}; }
// Commands come out enabled and visible; checked is set only for the login item.
MenuItem cmd(const char* t, char key, Action a, bool checked = false) {
    return {.title = t, .enabled = true, .checked = checked, .key = key, .action = a};
}

// The seven items after the address hint, identical in every state except the login check mark.
Menu commands(bool loginChecked) {
    return {sep(),
            cmd("Im Browser öffnen", 'o', Action::OpenWeb),
            cmd("Adresse kopieren", 'c', Action::CopyURL),
            cmd("Beim Anmelden starten", 0, Action::ToggleLogin, loginChecked),
            sep(),
            cmd("Server neu starten", 'r', Action::Restart),
            cmd("Server beenden", 'q', Action::Quit)};
}

Menu concat(Menu head, const Menu& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Menu, EachState) {
    struct Case {
        const char* name;
        MenuState state;
        Menu expected;
    };
    // The third case shows the url outliving the running flag: the known address stays visible
    // while the title falls back to the starting one.
    const Case cases[] = {
        {"starting: no address yet",
         {},
         concat({text("Kavolin Media Server · startet …"), {.kind = Kind::Address, .visible = false},
                 {.title = "Im Heimnetz immer unter dieser Adresse", .visible = false}},
                commands(false))},
        {"running",
         {.url = "http://kavolin.local:8790", .running = true},
         concat({text("Kavolin Media Server · läuft"), {.kind = Kind::Address, .title = "kavolin.local:8790"},
                 text("Im Heimnetz immer unter dieser Adresse")},
                commands(false))},
        {"ended or restarting: the address stays",
         {.url = "http://kavolin.local", .running = false, .loginItemEnabled = true},
         concat({text("Kavolin Media Server · startet …"), {.kind = Kind::Address, .title = "kavolin.local"},
                 text("Im Heimnetz immer unter dieser Adresse")},
                commands(true))},
    };
    for (const auto& c : cases) EXPECT_EQ(buildMenu(c.state), c.expected) << c.name;
}

TEST(Menu, DisplayAddressRemovesEveryHttpScheme) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://kavolin.local:8790", "kavolin.local:8790"},
        {"https://kavolin.local", "https://kavolin.local"},
        {"http://a/http://b", "a/b"},
        {"kavolin.local", "kavolin.local"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(displayAddress(in), out) << in;
}

}  // namespace
}  // namespace kvl::launcher
