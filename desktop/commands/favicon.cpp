#include "desktop/commands/favicon.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/async_command.hpp"
#include "desktop/ipc/command.hpp"

#include <charconv>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/encoding.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::desktop::commands {
namespace {

std::mutex test_options_mutex;
std::optional<IconFetchOptions> test_options;

// The local API's port as the browser bridge wrote it, so a fetch never reaches it.
std::optional<std::uint16_t> local_api_port(const std::filesystem::path& data_dir) {
    std::ifstream file(data_dir / "api_port");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

IconFetchOptions fetch_options(const AppState& state) {
    IconFetchOptions options;
    {
        std::lock_guard lock(test_options_mutex);
        if (test_options) options = *test_options;
    }
    if (!options.local_api_port) options.local_api_port = local_api_port(state.data_dir());
    return options;
}

FaviconAnswer answer_of(const FaviconEntry& entry) {
    return {.content_type = entry.content_type,
            .data_base64 = common::base64_encode(entry.data),
            .domain = entry.domain};
}

// A plain coroutine function, not a capturing lambda: the parameters live in its frame.
boost::asio::awaitable<std::optional<FaviconEntry>> fetch_on_pool(
    std::string domain, IconFetchOptions options, std::shared_ptr<const common::Clock> clock) {
    co_return fetch_favicon(domain, options, *clock);
}

}  // namespace

void set_icon_fetch_options_for_testing(std::optional<IconFetchOptions> options) {
    std::lock_guard lock(test_options_mutex);
    test_options = std::move(options);
}

boost::asio::awaitable<std::optional<FaviconAnswer>> get_favicon(AppState& state,
                                                                 std::string domain) {
    if (!is_fetchable_domain(domain)) co_return std::nullopt;
    const auto& session = state.session();

    // A locked vault or an unreadable preference leaves icons on.
    auto enabled =
        session->with_db([](storage::Database& db) { return db.get_setting(kWebsiteIconsKey); });
    if (enabled && *enabled && **enabled == "false") co_return std::nullopt;

    // A row that cannot be read is a miss: the fetch below overwrites it.
    auto cached = session->with_db(
        [&](storage::Database& db) -> core::CoreResult<std::optional<FaviconEntry>> {
            auto entry = get_cached_favicon(db, domain);
            if (!entry) return std::unexpected(core::CoreError::other(std::move(entry.error())));
            return std::move(*entry);
        });
    if (cached && *cached) co_return answer_of(**cached);

    // The fetch blocks, so it runs on the fetcher's threads, never on the runtime's.
    auto fetched = co_await boost::asio::co_spawn(
        icon_fetch_pool().get_executor(),
        fetch_on_pool(domain, fetch_options(state), state.clock()), boost::asio::use_awaitable);
    if (!fetched) co_return std::nullopt;

    // Not cached while locked; the icon is answered all the same.
    (void)session->with_db([&](storage::Database& db) -> core::CoreResult<void> {
        if (auto stored = cache_favicon(db, *fetched); !stored)
            return std::unexpected(core::CoreError::other(std::move(stored.error())));
        return {};
    });
    co_return answer_of(*fetched);
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> favicon_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"get_favicon", Async, true,
         async_command<&get_favicon, Inject<AppState>, Arg<"domain", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

constexpr auto json_record(std::type_identity<FaviconAnswer>) {
    namespace j = common::json;
    return j::record<FaviconAnswer>("FaviconAnswer",
                                    j::required("content_type", &FaviconAnswer::content_type),
                                    j::required("data_base64", &FaviconAnswer::data_base64),
                                    j::required("domain", &FaviconAnswer::domain));
}

}  // namespace corvane::desktop::commands

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::FaviconAnswer);
