/*
 * Runs the two password checks of the health screen and lets the second be called off. The local
 * report is computed on the blocking pool from the session's items; the breach check is handed to
 * the runtime with hooks for progress and cancelling. Cancelling works through a counter shared by
 * way of AppState: a check remembers its value at the start and counts as cancelled once it
 * differs. The range service can be replaced for tests, under a mutex.
 */
#include "desktop/commands/health.hpp"

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/health/health_report.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop::commands {
namespace {

namespace health = runtime::health;

std::mutex test_service_mutex;
// Guarded by test_service_mutex; empty means the built-in service is used.
std::optional<core::breach::RangeService> test_service;

// Answers a copy made while the lock is held, so replacing the service later does not affect a
// check that has already fetched its own.
core::breach::RangeService range_service() {
    std::lock_guard lock(test_service_mutex);
    return test_service ? *test_service : core::breach::RangeService::builtin();
}

}  // namespace

// Passing an empty optional brings the built-in service back.
void set_range_service_for_testing(std::optional<core::breach::RangeService> service) {
    std::lock_guard lock(test_service_mutex);
    test_service = std::move(service);
}

boost::asio::awaitable<AppResult<common::json::SecretValue>> get_health_report(AppState& state) {
    // The work holds its own shared reference to the session, so it does not depend on the state
    // while it runs on the pool.
    auto work = [session = state.session()]() -> AppResult<common::json::SecretValue> {
        auto items = session->get_inspection_items();
        if (!items) return std::unexpected(AppError::internal(items.error().message()));
        return common::json::to_secret_value(core::health::check_local(*items));
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<std::vector<BreachResultDto>>> check_breaches(AppState& state,
                                                                               Shell& shell) {
    // The runtime lives as long as the state; the shared reference keeps it for the
    // whole check all the same.
    const auto runtime = state.runtime();
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::shared_ptr<std::atomic<std::uint64_t>> cancels = state.breach_cancel_epoch();
    // Read once at the start. If it is 4 here, a cancel makes it 5 and this check stops; a check
    // started afterwards remembers 5 and runs on, so nothing has to be reset.
    const std::uint64_t epoch = cancels->load();
    // A few events in all, whatever the number of ranges: one per hundredth.
    std::size_t shown = 0;
    // The progress hook refers to shell and to shown in this coroutine's frame, so the hooks must
    // not be called after the check has been awaited.
    health::BreachCheckHooks hooks{
        .cancelled = [cancels, epoch] { return cancels->load() != epoch; },
        .progress =
            [&shell, &shown](std::size_t done, std::size_t total) {
                // Whole percent, rounded down. With 250 ranges, done = 2 gives 0 and is skipped,
                // done = 3 gives 1 and is sent. The first and last reports are sent whatever the
                // step.
                const std::size_t step = done * 100 / total;
                if (done != 0 && done != total && step == shown) return;
                shown = step;
                shell.emit(kBreachProgressEvent, "{\"done\":" + std::to_string(done) +
                                                     ",\"total\":" + std::to_string(total) + "}");
            }};
    core::breach::RangeService service = range_service();
    auto found = co_await runtime->check_password_breaches(AsyncRuntime::blocking_pool_of(executor),
                                                           std::move(service), std::move(hooks));
    if (!found) {
        // Called off by cancel_breach_check: its own code, so the screen can say so.
        if (found.error() == core::CoreError::other(health::kBreachCheckCancelled))
            co_return std::unexpected(AppError(AppErrorCode::Cancelled, found.error().message()));
        co_return std::unexpected(AppError::from(std::move(found.error())));
    }
    std::vector<BreachResultDto> rows;
    rows.reserve(found->size());
    // Keeps the order in which the runtime answered; the names are moved out, as the found list is
    // not used again.
    for (auto& row : *found) {
        rows.push_back({.item_id = row.item_id.to_string(),
                        .item_name = std::move(row.item_name),
                        .count = row.count});
    }
    co_return rows;
}

AppResult<void> cancel_breach_check(AppState& state) {
    // Reaches whichever checks have already read the counter, and succeeds just the same when none
    // is running.
    state.breach_cancel_epoch()->fetch_add(1);
    return {};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> health_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"cancel_breach_check", Sync, true, sync_command<&cancel_breach_check, Inject<AppState>>},
        {"check_breaches", Async, true,
         async_command<&check_breaches, Inject<AppState>, Inject<Shell>>},
        {"get_health_report", Async, true, async_command<&get_health_report, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

// The tag argument picks the overload by type without needing a value. The return type is deduced,
// so this definition must come before any use.
constexpr auto json_record(std::type_identity<BreachResultDto>) {
    namespace j = common::json;
    return j::record<BreachResultDto>("BreachResultDto",
                                      j::required("item_id", &BreachResultDto::item_id),
                                      j::required("item_name", &BreachResultDto::item_name),
                                      j::required("count", &BreachResultDto::count));
}

}  // namespace corvane::desktop::commands

// Stands outside the namespaces, hence the full name; it goes with the codec declaration at the
// end of the header.
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::BreachResultDto);
