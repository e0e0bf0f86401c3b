// The browsers' native-messaging manifests for corvane-nmh: written at every start of the
// program into the per-user folders where Chromium-family browsers look for hosts, and
// only where the content changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::bridge {

inline constexpr std::string_view kNmhManifestFile = "io.tervik.corvane.nmh.json";
inline constexpr std::string_view kNmhHostName = "io.tervik.corvane.nmh";
inline constexpr std::string_view kNmhDescription =
    "Corvane Password Manager Native Messaging Host";
inline constexpr std::string_view kNmhExecutable = "corvane-nmh";
// The extension ids used unless CORVANE_EXTENSION_IDS names others.
inline constexpr std::string_view kBuiltInExtensionIds =
    "cmhkofehndmgoafgpjgoljmohmakgkgl,okdliefoambklplpaccogoophhiomfke,"
    "khhlopmlcpaojpghhafiaibehloejlfc";

struct NmhManifest {
    std::vector<std::string> allowed_origins;
    std::string description;
    std::string name;
    std::string path;
    std::string type;
};

// "chrome-extension://<id>/" for each comma-separated id, trimmed, empty pieces skipped,
// each origin once in the order of its first occurrence.
std::vector<std::string> resolve_extension_origins(std::string_view ids);

// Under `home`: Google Chrome, Chromium, Microsoft Edge, in that order; none without a home.
std::vector<std::filesystem::path> get_nmh_manifest_paths(
    const std::optional<std::filesystem::path>& home);

// Pretty-printed with two-space indentation, keys in alphabetical order, no final line end.
std::string render_manifest(const NmhManifest& manifest);

// What registration reads of the machine, handed in so that tests can place it.
struct NmhRegistration {
    std::optional<std::string> extension_ids;  // CORVANE_EXTENSION_IDS, when valid text
    std::optional<std::filesystem::path> home;
    std::filesystem::path executable_dir;  // the folder corvane-nmh ships in
};

// Every outcome is logged; nothing fails the caller.
void ensure_nmh_registered(const NmhRegistration& where);
// The same for this process: its environment, home folder and executable's folder.
void ensure_nmh_registered();

}  // namespace corvane::desktop::bridge
