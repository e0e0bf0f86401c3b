/*
 * Connects the interface's diagnostics calls to the logging, crash and bundle services and turns
 * their failures into AppError answers. A failure report takes the longest path: the strict JSON
 * records near the end fix its shape, valid checks its words and numbers, and the application's
 * event window decides whether it is logged. The log level and crash note are plain synchronous
 * calls, while the bundle export is awaited on the blocking pool. The row table ties command names
 * to these functions and their argument types.
 */
#include "desktop/commands/diagnostics.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "common/json/writer.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "desktop/services/crash_reports.hpp"
#include "desktop/services/diagnostic_bundle.hpp"
#include "desktop/services/logging.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/frontend_event_window.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop::commands {

namespace {

// set_log_level lower-cases its input before comparing, so an entry with a capital letter here
// could never match.
constexpr std::string_view kLevels[] = {"off", "error", "warn", "info", "debug", "trace"};
// Reports must match this list and the next two letter for letter; a new word sent by the
// interface is refused until it is added here.
constexpr std::string_view kCategories[] = {"render", "handled", "uncaught", "unhandled_rejection"};
constexpr std::string_view kKinds[] = {"Error",       "TypeError",    "RangeError",
                                       "SyntaxError", "DOMException", "ReferenceError"};
constexpr std::string_view kSurfaces[] = {"vault", "settings"};

template <std::size_t N>
bool one_of(const std::string_view (&accepted)[N], std::string_view value) {
    return std::find(std::begin(accepted), std::end(accepted), value) != std::end(accepted);
}

// An event passes or fails as a whole: nothing is trimmed or corrected to make it fit.
bool valid(const FrontendEvent& event) {
    if (!one_of(kCategories, event.category) || !one_of(kKinds, event.kind) ||
        !one_of(kSurfaces, event.surface))
        return false;
    // Eight frames pass; a ninth refuses the event instead of being cut off.
    if (event.frames.size() > kFrontendFramesMax) return false;
    // The limit itself is excluded: 99,999,999 passes and 100,000,000 does not. Zero passes, and
    // so does an event without frames, since all_of is true for an empty range.
    return std::all_of(event.frames.begin(), event.frames.end(), [](const FrontendFrame& frame) {
        return frame.line < kFrontendPositionLimit && frame.column < kFrontendPositionLimit;
    });
}

// {"id","category","kind","surface","frames":[{"line","column"}]}, compact.
std::string diagnostic_payload(const FrontendEvent& event, const std::string& reference) {
    common::json::Writer out;
    out.begin_object();
    out.key("id");
    out.string(reference);
    out.key("category");
    out.string(event.category);
    out.key("kind");
    out.string(event.kind);
    out.key("surface");
    out.string(event.surface);
    out.key("frames");
    out.begin_array();
    for (const FrontendFrame& frame : event.frames) {
        out.begin_object();
        out.key("line");
        out.unsigned_integer(frame.line);
        out.key("column");
        out.unsigned_integer(frame.column);
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return out.take_string();
}

}  // namespace

AppResult<std::string> admit_frontend_event(FrontendEventWindow& window,
                                            const FrontendEvent& event) {
    // A refused event never counts toward the limit.
    if (!valid(event)) return std::unexpected(AppError::invalid_input("Invalid diagnostic event"));
    // Starts as the refusal: if the window does not run the callback, nothing overwrites this and
    // the caller gets the rate-limit error.
    AppResult<std::string> answer =
        std::unexpected(AppError::rate_limited("Diagnostic rate limit"));
    // The logging runs inside the window, so that the log's order is the order of acceptance.
    (void)window.admit([&] {
        std::string reference = event.id.to_string();
        std::string payload;
        // Only building the payload is guarded. If it throws, nothing is logged, and the answer is
        // replaced so that the caller is not told of a rate limit.
        try {
            payload = diagnostic_payload(event, reference);
        } catch (const std::exception&) {
            answer = std::unexpected(AppError::internal("Diagnostic serialization failed"));
            return;
        }
        // The payload is JSON text inside one log field. The same id stands beside it as the
        // reference, so the answer given to the caller leads to this entry.
        common::log_event(common::LogLevel::Error, "frontend", "Frontend failure",
                          {{"reference", reference}, {"diagnostic", payload}});
        // Moved last, because the payload and the log entry both read the reference first.
        answer = std::move(reference);
    });
    return answer;
}

// Falls back to "info" when no stored level can be loaded.
std::string get_log_level() { return load_persisted_log_level().value_or("info"); }

AppResult<void> set_log_level(std::string level) {
    // A separate copy is normalized, "  WARN " becoming "warn", so that the error below can quote
    // the level as it was sent. Only ASCII letters are lowered, independent of the locale.
    std::string normal(vault::trim_white_space(level));
    std::transform(normal.begin(), normal.end(), normal.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!one_of(kLevels, normal))
        return std::unexpected(AppError::internal("无效的日志级别: " + level));
    if (auto stored = persist_log_level(normal); !stored)
        return std::unexpected(AppError::internal("保存日志级别失败: " + stored.error()));
    return {};
}

std::optional<std::string> get_pending_crash_report() { return take_pending_crash(); }

AppResult<std::string> record_frontend_event(AppState& state, FrontendEvent event) {
    return admit_frontend_event(*state.frontend_events(), event);
}

boost::asio::awaitable<AppResult<std::string>> export_diagnostic_bundle(AppState& state) {
    try {
        // The closure holds its own copy of the clock handle and no reference to state. The
        // qualified name matters too: ordinary lookup would stop at this command, which has the
        // same name as the service.
        auto work = [clock = state.clock()] { return desktop::export_diagnostic_bundle(*clock); };
        auto bundle = co_await on_blocking_pool(std::move(work));
        if (!bundle)
            co_return std::unexpected(AppError::internal("导出诊断包失败: " + bundle.error()));
        // A native path may hold bytes that are not UTF-8, so it is sanitized before it is
        // answered as text.
        co_return common::sanitize_utf8(bundle->native());
    } catch (const std::exception& failure) {
        co_return std::unexpected(
            AppError::internal(std::string("Diagnostic task failed: ") + failure.what()));
    }
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> diagnostics_command_rows() {
    using enum CommandKind;
    // Static, because the returned span points into this array after the call has ended.
    static constexpr CommandRow kRows[] = {
        {"get_log_level", Sync, false, sync_command<&get_log_level>},
        {"set_log_level", Sync, false, sync_command<&set_log_level, Arg<"level", std::string>>},
        {"get_pending_crash_report", Sync, false, sync_command<&get_pending_crash_report>},
        {"record_frontend_event", Sync, false,
         sync_command<&record_frontend_event, Inject<AppState>, Arg<"event", FrontendEvent>>},
        {"export_diagnostic_bundle", Async, false,
         async_command<&export_diagnostic_bundle, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<FrontendFrame>) {
    namespace j = common::json;
    return j::strict_record<FrontendFrame>("FrontendFrame",
                                           j::required("line", &FrontendFrame::line),
                                           j::required("column", &FrontendFrame::column));
}

// Checks the shape only; the words and bounds are left to valid. Every key is required, so a
// report without stack positions still has to send an empty "frames" array.
constexpr auto json_record(std::type_identity<FrontendEvent>) {
    namespace j = common::json;
    return j::strict_record<FrontendEvent>("FrontendEvent", j::required("id", &FrontendEvent::id),
                                           j::required("category", &FrontendEvent::category),
                                           j::required("kind", &FrontendEvent::kind),
                                           j::required("surface", &FrontendEvent::surface),
                                           j::required("frames", &FrontendEvent::frames));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::FrontendFrame);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::FrontendEvent);
