#include "desktop/commands/health.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/health/health_report.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "runtime/corvane_runtime.hpp"

namespace corvane::desktop::commands {
namespace {

std::mutex test_service_mutex;
std::optional<core::breach::RangeService> test_service;

core::breach::RangeService range_service() {
    std::lock_guard lock(test_service_mutex);
    return test_service ? *test_service : core::breach::RangeService::builtin();
}

}  // namespace

void set_range_service_for_testing(std::optional<core::breach::RangeService> service) {
    std::lock_guard lock(test_service_mutex);
    test_service = std::move(service);
}

boost::asio::awaitable<AppResult<common::json::SecretValue>> get_health_report(AppState& state) {
    auto work = [session = state.session()]() -> AppResult<common::json::SecretValue> {
        auto items = session->get_inspection_items();
        if (!items) return std::unexpected(AppError::internal(items.error().message()));
        return common::json::to_secret_value(core::health::check_local(*items));
    };
    auto result = co_await on_blocking_pool(std::move(work));
    co_return result;
}

boost::asio::awaitable<AppResult<std::vector<BreachResultDto>>> check_breaches(AppState& state) {
    // The runtime lives as long as the state; the shared reference keeps it for the
    // whole check all the same.
    const auto runtime = state.runtime();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto found = co_await runtime->check_password_breaches(AsyncRuntime::blocking_pool_of(executor),
                                                           range_service());
    if (!found) co_return std::unexpected(AppError::from(std::move(found.error())));
    std::vector<BreachResultDto> rows;
    rows.reserve(found->size());
    for (auto& row : *found) {
        rows.push_back({.item_id = row.item_id.to_string(),
                        .item_name = std::move(row.item_name),
                        .count = row.count});
    }
    co_return rows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> health_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"check_breaches", Async, true, async_command<&check_breaches, Inject<AppState>>},
        {"get_health_report", Async, true, async_command<&get_health_report, Inject<AppState>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<BreachResultDto>) {
    namespace j = common::json;
    return j::record<BreachResultDto>("BreachResultDto",
                                      j::required("item_id", &BreachResultDto::item_id),
                                      j::required("item_name", &BreachResultDto::item_name),
                                      j::required("count", &BreachResultDto::count));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::BreachResultDto);
