// Where the program keeps its files: the per-user data folder joined with the application
// identifier ($XDG_DATA_HOME/io.tervik.corvane, by default ~/.local/share/io.tervik.corvane).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::desktop {

inline constexpr std::string_view kAppIdentifier = "io.tervik.corvane";

// Computed afresh on each call and not created. Without a per-user data folder (neither
// an absolute $XDG_DATA_HOME nor an absolute $HOME) it is an error: the vault never lands
// in whatever folder the program happened to be started from.
std::expected<std::filesystem::path, std::string> data_dir();

// Creates the folder and its parents when missing, and keeps it private (mode 0700).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace corvane::desktop
