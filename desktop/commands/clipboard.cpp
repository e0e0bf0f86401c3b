/*
 * Passes clipboard requests to the clipboard service owned by the application state, and runs the
 * database integrity check on the blocking pool. Copying first converts the requested delay from
 * seconds to milliseconds. The clipboard commands finish within the dispatch call, while the
 * integrity check is awaited.
 */
#include "desktop/commands/clipboard.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <limits>
#include <utility>

#include "core/session/session_handle.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/clipboard.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::commands {

// No value gives 30000 ms, 45 gives 45000, and an explicit 0 stays 0 rather than falling back to
// the default.
std::uint64_t clipboard_delay_ms(std::optional<std::uint64_t> clear_after_secs) {
    if (!clear_after_secs) return kDefaultClipboardClearMs;
    std::uint64_t ms = 0;
    // The largest input that fits is 18446744073709551 seconds. One more would wrap around to 384
    // ms and clear almost at once, so it becomes the maximum delay instead.
    if (__builtin_mul_overflow(*clear_after_secs, std::uint64_t{1000}, &ms))
        return std::numeric_limits<std::uint64_t>::max();
    return ms;
}

AppResult<void> clipboard_copy(AppState& state, common::SecretString text,
                               std::optional<std::uint64_t> clear_after_secs) {
    auto copied = state.clipboard()->copy_with_expiry_ms(std::move(text),
                                                         clipboard_delay_ms(clear_after_secs));
    if (!copied) return std::unexpected(AppError::internal(std::move(copied.error())));
    return {};
}

void clipboard_clear(AppState& state) { state.clipboard()->clear(); }

std::optional<common::SecretString> clipboard_read_restore_link(AppState& state) {
    return state.clipboard()->read_restore_link();
}

// An error means the check could not be carried out, whereas a value of false means it ran and the
// database did not pass.
boost::asio::awaitable<AppResult<bool>> check_integrity(AppState& state) {
    // The lambda owns its own copy of the session pointer, so the handle stays alive on the
    // blocking thread.
    auto work = [session = state.session()]() -> AppResult<bool> {
        auto sound = session->with_db([](storage::Database& db) { return db.integrity_check(); });
        if (!sound) return std::unexpected(AppError::database_error(sound.error().message()));
        return *sound;
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> clipboard_command_rows() {
    using enum CommandKind;
    // Reading the restore link is the one row here marked false, so it does not count as user
    // activity for the auto-lock.
    static constexpr CommandRow kRows[] = {
        {"clipboard_copy", Sync, true,
         sync_command<&clipboard_copy, Inject<AppState>, Arg<"text", common::SecretString>,
                      Arg<"clear_after_secs", std::optional<std::uint64_t>>>},
        {"clipboard_clear", Sync, true, sync_command<&clipboard_clear, Inject<AppState>>},
        {"clipboard_read_restore_link", Sync, false,
         sync_command<&clipboard_read_restore_link, Inject<AppState>>},
        {"check_integrity", Async, true, async_command<&check_integrity, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
