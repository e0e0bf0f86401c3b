// The emergency kit notice. Its body is a free-form JSON object the service does not
// read further; only the time is kept, one row per account.
#include "cloud/routes/emergency_kit.hpp"

#include "cloud/answers.hpp"
#include "cloud/service.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"

namespace corvane::cloud {

namespace {

// Shipped steps never change: stored folders depend on them.
constexpr const char* kEmergencyKitSchema[] = {
    R"sql(CREATE TABLE emergency_kit_downloads(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    downloaded_at TEXT NOT NULL))sql",
};

// Upserts on the account's primary key: a first notice inserts the row, a later one overwrites its
// time, so repeating the call succeeds and never leaves two rows for an account.
HttpResponse on_downloaded(Service& service, const RouteCall& call) {
    auto body = common::json::parse(std::string_view(call.request.body));
    // An empty object passes; an array, a bare string or broken JSON gets 400 before the database
    // is touched.
    if (!body || !body->is_object()) return message_answer(400, "Body must be a JSON object");
    auto s = service.store().connection().prepare(
        "INSERT INTO emergency_kit_downloads(account_id, downloaded_at) VALUES(?1, ?2) "
        "ON CONFLICT(account_id) DO UPDATE SET downloaded_at = excluded.downloaded_at");
    if (!s) return storage_failure("emergency kit notice", s.error());
    if (auto bound = (*s)->bind(1, call.bearer->account_id); !bound)
        return storage_failure("emergency kit notice", bound.error());
    // The time comes from the service's clock, since nothing in the body is used for it.
    if (auto bound = (*s)->bind(2, common::format_rfc3339_z(service.now())); !bound)
        return storage_failure("emergency kit notice", bound.error());
    if (auto ran = (*s)->run(); !ran) return storage_failure("emergency kit notice", ran.error());
    return no_content();
}

}  // namespace

RouteFamily routes::emergency_kit_family() {
    static constexpr RouteSpec kRoutes[] = {
        {kEmergencyKitDownloaded, Access::Bearer, on_downloaded},
    };
    return RouteFamily{.name = "emergency_kit", .routes = kRoutes, .schema = kEmergencyKitSchema};
}

// A storage error also comes back as none, so a caller can't tell it from an account without a
// notice.
std::optional<std::string> emergency_kit_downloaded_at(Service& service, std::string_view email) {
    auto account = service.store().account_by_email(email);
    // Two levels are checked here: the outer result fails on a storage error, the inner one is
    // empty when no account has that email.
    if (!account || !*account) return std::nullopt;
    auto s = service.store().connection().prepare(
        "SELECT downloaded_at FROM emergency_kit_downloads WHERE account_id = ?1");
    // The prepare result is tested first because the bind dereferences it.
    if (!s || !(*s)->bind(1, (**account).id)) return std::nullopt;
    auto row = (*s)->step();
    if (!row || !*row) return std::nullopt;
    return (*s)->text(0);
}

}  // namespace corvane::cloud
