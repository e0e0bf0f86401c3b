// The diagnostics commands: the stored log level, the note of a crash in the previous
// run, the interface's own failure reports and the diagnostic bundle. None needs an
// unlocked vault; none counts as user activity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/uuid.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
class FrontendEventWindow;
}  // namespace corvane::desktop

namespace corvane::desktop::commands {

inline constexpr std::size_t kFrontendFramesMax = 8;
inline constexpr std::uint32_t kFrontendPositionLimit = 100'000'000;  // line and column below it

struct FrontendFrame {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A failure the interface reports: classifications and stack positions only, never a
// message text, which could hold vault data.
struct FrontendEvent {
    common::Uuid id;
    std::string category;
    std::string kind;
    std::string surface;
    std::vector<FrontendFrame> frames;
};

// Both refuse a key they do not name, so no free text can ride along.

// Validates, counts against `window` and logs the event at error level (target
// "frontend"); answers its reference, the id in lower-case hyphenated form.
AppResult<std::string> admit_frontend_event(FrontendEventWindow& window,
                                            const FrontendEvent& event);

std::string get_log_level();
AppResult<void> set_log_level(std::string level);
std::optional<std::string> get_pending_crash_report();
// Against the application's window.
AppResult<std::string> record_frontend_event(AppState& state, FrontendEvent event);
boost::asio::awaitable<AppResult<std::string>> export_diagnostic_bundle(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> diagnostics_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::FrontendFrame);
CORVANE_JSON_DECLARE_CODEC(corvane::desktop::commands::FrontendEvent);
