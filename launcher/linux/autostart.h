#pragma once
// The launcher's login item on Linux: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/kavolinbar.desktop) that desktop sessions run
// when the user logs in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvl::launcher {

// $XDG_CONFIG_HOME/autostart/kavolinbar.desktop; XDG_CONFIG_HOME counts only
// when absolute, else ~/.config. Empty when no home folder is known.
std::filesystem::path autostartFile();

// The entry exists and is not switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false as GNOME's settings write it).
bool autostartEnabled(const std::filesystem::path& file);

// Writes the entry for `executable` atomically, creating the folder.
std::expected<void, std::string> enableAutostart(const std::filesystem::path& file,
                                                 const std::filesystem::path& executable);
// Removes the entry; an entry that is not there is no error.
std::expected<void, std::string> disableAutostart(const std::filesystem::path& file);

// The text of the entry that starts `executable`.
std::string autostartEntry(const std::filesystem::path& executable);

// One argument of an Exec line, quoted where the desktop entry format asks
// for it and escaped as a string value.
std::string execArgument(std::string_view arg);

}  // namespace kvl::launcher
