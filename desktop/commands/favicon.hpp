// The site-icon command: an item's icon from the vault's cache, or fetched from the site
// itself and cached for a week, or null. It never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/services/icon_fetcher.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

// The setting that turns icons off when it holds exactly "false".
inline constexpr std::string_view kWebsiteIconsKey = "website_icons";

struct FaviconAnswer {
    std::string content_type;
    std::string data_base64;
    std::string domain;
};

boost::asio::awaitable<std::optional<FaviconAnswer>> get_favicon(AppState& state,
                                                                 std::string domain);

// Tests route the fetches to a loopback server; nothing else changes them.
void set_icon_fetch_options_for_testing(std::optional<IconFetchOptions> options);

// This family's rows of the command table.
std::span<const CommandRow> favicon_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::FaviconAnswer);
