/*
 * Gives accounts a lasting random user id and answers a sender's lookup of a recipient's sharing
 * keys by e-mail address. An id is drawn the first time user_id_of is asked for it and kept in
 * user_ids, so later calls return the same one; account_of_user goes the other way and never
 * creates a row. The constraints of the table hold each account to one id and each id to one
 * account.
 */
#include "cloud/routes/users.hpp"

#include <algorithm>

#include "cloud/answers.hpp"
#include "cloud/email_address.hpp"
#include "cloud/service.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::cloud {

namespace {

// Shipped steps never change: stored folders depend on them.
constexpr const char* kUsersSchema[] = {
    R"sql(CREATE TABLE user_ids(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    user_id BLOB NOT NULL UNIQUE))sql",
};

// Open to every signed-in user: the keys are public, and a sender needs them to
// share with the recipient. The answer is the account's own record; the service
// never computes or mends a fingerprint, the clients check it.
HttpResponse on_share_pubkeys(Service& service, const RouteCall& call) {
    const std::string& email = call.texts[0];
    if (!is_plain_address(email)) return message_answer(400, "Invalid e-mail address");
    auto account = service.store().account_by_email(email);
    if (!account) return storage_failure("key lookup", account.error());
    if (!*account) return message_answer(404, "User not found");
    // This lookup may write: an account without an id gets one here. It comes after the 404, so an
    // unknown address creates nothing.
    auto user = user_id_of(service, (*account)->id);
    if (!user) return storage_failure("key lookup", user.error());
    const AccountKeys& keys = (*account)->keys;
    return json_answer(200, common::json::write(sync_protocol::SharePubkeyInfo{
                                .user_id = *user,
                                .email = (*account)->email,
                                .x25519_pk = keys.share_x25519_pk,
                                .ed25519_pk = keys.share_ed25519_pk,
                                .fingerprint = keys.share_pubkey_fingerprint}));
}

// Three outcomes: a database error, an empty optional when the account has no row yet, or the id.
// user_id_of draws a new id only for the second, so an error must not pass for a missing row.
DbResult<std::optional<common::Uuid>> stored_user_id(Connection& db, std::int64_t account_id) {
    auto s = db.prepare("SELECT user_id FROM user_ids WHERE account_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto id = (*s)->uuid(0);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional(*id);
}

}  // namespace

RouteFamily routes::users_family() {
    static constexpr RouteSpec kRoutes[] = {
        {kSharePubkeys, Access::Bearer, on_share_pubkeys},
    };
    return RouteFamily{.name = "users", .routes = kRoutes, .schema = kUsersSchema};
}

// Reads first and inserts only when nothing is stored. Should another writer add the row in
// between, the primary key makes the insert fail and the caller gets the error, not a second id
// for the account.
DbResult<common::Uuid> user_id_of(Service& service, std::int64_t account_id) {
    Connection& db = service.store().connection();
    auto stored = stored_user_id(db, account_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return **stored;
    auto fresh = common::Uuid::generate_v4();
    if (!fresh) return std::unexpected(DbError{"no randomness"});
    auto s = db.prepare("INSERT INTO user_ids(account_id, user_id) VALUES(?1, ?2)");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    CLOUD_TRY((*s)->bind_uuid(2, *fresh));
    CLOUD_TRY((*s)->run());
    return *fresh;
}

// An empty optional means that no account has this id, which is not an error. An account for which
// no id was ever stored cannot be found this way.
DbResult<std::optional<std::int64_t>> account_of_user(Service& service, const common::Uuid& user) {
    auto s =
        service.store().connection().prepare("SELECT account_id FROM user_ids WHERE user_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, user));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return (*s)->int64(0);
}

}  // namespace corvane::cloud
