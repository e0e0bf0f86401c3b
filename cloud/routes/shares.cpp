/*
 * Lets one account share a synced item with another, and keeps each share as a row in one SQLite
 * table. Creating a share checks the request, both accounts and the limits, then inserts the row
 * and notifies the recipient. The two lists and the item view read rows back through read_share,
 * which relies on the column order of SHARE_COLUMNS. Dismissal marks a row and revocation deletes
 * it. Access rests on comparing the signed-in account with the row's sender or recipient, and a
 * mismatch is answered as if the share did not exist.
 */
#include "cloud/routes/shares.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/email_address.hpp"
#include "cloud/routes/users.hpp"
#include "cloud/service.hpp"
#include "common/time.hpp"
#include "sync_protocol/share_messages.hpp"

namespace corvane::cloud {

namespace {

namespace sp = sync_protocol;

// Shipped steps never change: stored folders depend on them. The two user ids are
// kept as they were when the share was made (they are the account's for its life);
// the times are the sender's texts, which the signature covers in whole seconds.
constexpr const char* kSharesSchema[] = {
    R"sql(CREATE TABLE shares(
    id BLOB PRIMARY KEY,
    sender_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    recipient_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    sender_user_id BLOB NOT NULL,
    recipient_user_id BLOB NOT NULL,
    item_id BLOB NOT NULL,
    ephemeral_x25519_pk BLOB NOT NULL,
    enc_item_key BLOB NOT NULL,
    permission TEXT NOT NULL,
    expires_at TEXT,
    signature BLOB NOT NULL,
    revision_wraps INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    dismissed_at TEXT);
CREATE INDEX shares_by_sender ON shares(sender_id);
CREATE INDEX shares_by_recipient ON shares(recipient_id))sql",
};

// on_create_share refuses any other length before it reads the store.
constexpr std::size_t kSignatureBytes = 64;
// The columns every read takes, in this order; a list adds the other party's e-mail.
#define SHARE_COLUMNS                                                                 \
    "s.id, s.sender_user_id, s.recipient_user_id, s.item_id, s.ephemeral_x25519_pk, " \
    "s.enc_item_key, s.permission, s.expires_at, s.signature, s.revision_wraps, "     \
    "s.created_at, s.dismissed_at, s.sender_id, s.recipient_id"

// A row as the handlers need it: info is what a client may see, and the two account ids beside it
// serve for access checks and lookups. They stay outside info so that they are not written into an
// answer.
struct ShareRow {
    sp::ShareInfo info;
    std::int64_t sender_id = 0;
    std::int64_t recipient_id = 0;
};

// For columns that must hold a time. Text that does not parse becomes a DbError, so the caller
// reports a storage failure instead of a made-up time.
DbResult<common::Timestamp> time_column(const Statement& s, int column) {
    auto t = common::parse_rfc3339(s.text(column));
    if (!t) return std::unexpected(DbError{"stored time does not read"});
    return *t;
}

// NULL is a valid answer here, meaning no expiry or not dismissed. It is kept apart from text that
// does not parse, which is still an error.
DbResult<std::optional<common::Timestamp>> optional_time_column(const Statement& s, int column) {
    if (s.is_null(column)) return std::nullopt;
    auto t = time_column(s, column);
    if (!t) return std::unexpected(std::move(t.error()));
    return *t;
}

// Reads the current row by column number, so any query used with it must start with SHARE_COLUMNS.
// A column added in the middle shifts the numbers here and the e-mail's 14 in list_shares.
// peer_email is not filled in; callers that have it set it themselves.
DbResult<ShareRow> read_share(const Statement& s) {
    ShareRow row;
    sp::ShareInfo& info = row.info;
    auto id = s.uuid(0);
    auto sender = s.uuid(1);
    auto recipient = s.uuid(2);
    auto item = s.uuid(3);
    auto created = time_column(s, 10);
    auto expires = optional_time_column(s, 7);
    auto dismissed = optional_time_column(s, 11);
    // All conversions are tested before any field is taken, so a row is read completely or not at
    // all. An absent expiry or dismissal passes, since the test is for a failed read and not for
    // an empty optional.
    if (!id || !sender || !recipient || !item || !created || !expires || !dismissed)
        return std::unexpected(DbError{"a stored share does not read"});
    info.id = *id;
    info.sender_user_id = *sender;
    info.recipient_user_id = *recipient;
    info.item_id = *item;
    info.ephemeral_x25519_pk = s.blob(4);
    info.enc_item_key_for_recipient = s.blob(5);
    info.permission = s.text(6);
    info.expires_at = *expires;
    info.signature = s.blob(8);
    info.revision_wraps = s.int64(9);
    info.created_at = *created;
    info.recipient_dismissed_at = *dismissed;
    row.sender_id = s.int64(12);
    row.recipient_id = s.int64(13);
    return row;
}

// Finds a share whoever asks for it; the caller must compare the account ids, as on_item does. An
// unknown id gives nullopt, not an error. One step is enough because id is the primary key.
DbResult<std::optional<ShareRow>> share_by_id(Service& service, const common::Uuid& id) {
    auto s = service.store().connection().prepare("SELECT " SHARE_COLUMNS
                                                  " FROM shares s WHERE s.id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    auto found = (*s)->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    auto row = read_share(**s);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::move(*row);
}

// Expects a query with one parameter, the account id, and one integer column.
DbResult<std::int64_t> count_shares(Service& service, const char* sql, std::int64_t account_id) {
    auto s = service.store().connection().prepare(sql);
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? (*s)->int64(0) : 0;
}

// The other party's e-mail is column 14.
HttpResponse list_shares(Service& service, const char* sql, std::int64_t account_id) {
    // The query must have the account id as its only parameter. With no shares the answer is 200
    // and an empty list.
    auto s = service.store().connection().prepare(sql);
    if (!s) return storage_failure("share list", s.error());
    if (auto bound = (*s)->bind(1, account_id); !bound)
        return storage_failure("share list", bound.error());
    std::vector<sp::ShareInfo> answer;
    while (true) {
        auto more = (*s)->step();
        if (!more) return storage_failure("share list", more.error());
        if (!*more) break;
        auto row = read_share(**s);
        // One unreadable row fails the whole list, so a client never takes a shortened list for
        // the full one.
        if (!row) return storage_failure("share list", row.error());
        row->info.peer_email = (*s)->text(14);
        // Only info goes into the answer; the internal account ids are left behind with the row.
        answer.push_back(std::move(row->info));
    }
    return json_answer(200, common::json::write(answer));
}

// Checks go from cheap to costly: first the body alone, then the accounts and the item, then the
// limits. Nothing is written until all have passed, and the recipient is told only after the row
// is stored.
HttpResponse on_create_share(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    HttpResponse refusal;
    auto body = read_body<sp::CreateShareRequest>(call.request, refusal);
    if (!body) return refusal;
    if (!is_plain_address(body->recipient_email))
        return message_answer(400, "Invalid recipient e-mail");
    if (body->signature.size() != kSignatureBytes)
        return message_answer(400, "signature must be 64 bytes");
    // Both ends are bounded because the blob is stored as sent: an empty key would be of no use to
    // the recipient, and the upper limit keeps a row small.
    if (body->enc_item_key_for_recipient.empty() ||
        body->enc_item_key_for_recipient.size() > kMaxWrappedItemKeyBytes)
        return message_answer(400, "Invalid enc_item_key_for_recipient");
    if (body->permission.empty() || body->permission.size() > kMaxSharePermissionBytes)
        return message_answer(400, "Invalid permission");

    auto recipient = service.store().account_by_email(body->recipient_email);
    if (!recipient) return storage_failure("share", recipient.error());
    if (!*recipient) return message_answer(404, "Recipient not found");
    // Only an item the sender has synced can be handed out, and only the sender's own.
    // One in the trash is still the sender's to share: its record keeps its data.
    auto item = service.store().item(bearer.account_id, body->item_id);
    // A failed lookup is a storage failure, while an item that is not in the sender's own records
    // is a 404.
    if (!item) return storage_failure("share", item.error());
    if (!*item) return message_answer(404, "Item not found");

    // Counts all rows, expired and dismissed ones too, so on_dismiss frees no place while
    // on_revoke_share does. With a limit of 3, a sender with 2 shares may add one, and a sender
    // with 3 gets 409.
    auto sent = count_shares(service, "SELECT COUNT(*) FROM shares WHERE sender_id = ?1",
                             bearer.account_id);
    if (!sent) return storage_failure("share", sent.error());
    if (static_cast<std::size_t>(*sent) >= kMaxSharesSent)
        return message_answer(409, "Share limit reached");
    // A separate limit on the recipient's side, so that many senders together cannot fill one
    // inbox without end.
    auto received = count_shares(service, "SELECT COUNT(*) FROM shares WHERE recipient_id = ?1",
                                 (*recipient)->id);
    if (!received) return storage_failure("share", received.error());
    if (static_cast<std::size_t>(*received) >= kMaxSharesReceived)
        return message_answer(409, "The recipient cannot receive more shares");

    // The table keeps both kinds of id: the integer account ids for joins and access checks, and
    // these user ids for what clients see.
    auto sender_user = user_id_of(service, bearer.account_id);
    if (!sender_user) return storage_failure("share", sender_user.error());
    auto recipient_user = user_id_of(service, (*recipient)->id);
    if (!recipient_user) return storage_failure("share", recipient_user.error());
    // The service picks the id, not the sender. Generation can fail, and then nothing has been
    // stored yet.
    auto id = common::Uuid::generate_v4();
    if (!id) return internal_error();

    auto s = service.store().connection().prepare(
        "INSERT INTO shares(id, sender_id, recipient_id, sender_user_id, recipient_user_id, "
        "item_id, ephemeral_x25519_pk, enc_item_key, permission, expires_at, signature, "
        "revision_wraps, created_at, dismissed_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, NULL)");
    if (!s) return storage_failure("share", s.error());
    // A lambda, so that a failed bind returns a DbResult from here and not from the handler; one
    // test below then turns any failure into the answer. The numbers must match the placeholders:
    // revision_wraps and dismissed_at are literals in the SQL, which makes created_at ?12.
    const auto insert = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, *id));
        CLOUD_TRY((*s)->bind(2, bearer.account_id));
        CLOUD_TRY((*s)->bind(3, (*recipient)->id));
        CLOUD_TRY((*s)->bind_uuid(4, *sender_user));
        CLOUD_TRY((*s)->bind_uuid(5, *recipient_user));
        CLOUD_TRY((*s)->bind_uuid(6, body->item_id));
        CLOUD_TRY((*s)->bind_blob(7, body->ephemeral_x25519_pk));
        CLOUD_TRY((*s)->bind_blob(8, body->enc_item_key_for_recipient));
        CLOUD_TRY((*s)->bind(9, body->permission));
        // A share without an expiry is stored as NULL, and on_item then never treats it as
        // expired.
        if (body->expires_at) {
            CLOUD_TRY((*s)->bind(10, common::format_rfc3339_z(*body->expires_at)));
        } else {
            CLOUD_TRY((*s)->bind_null(10));
        }
        CLOUD_TRY((*s)->bind_blob(11, body->signature));
        // The sender's own time, not the service's clock, because the signature covers it.
        CLOUD_TRY((*s)->bind(12, common::format_rfc3339_z(body->created_at)));
        return (*s)->run();
    };
    if (auto inserted = insert(); !inserted) return storage_failure("share", inserted.error());

    // The JSON is put together by hand, which works because a UUID's text has no characters that
    // need escaping. Other text added here would have to be escaped.
    service.notify_account((*recipient)->id,
                           R"({"type":"share_received","share_id":")" + id->to_string() + "\"}",
                           std::nullopt, false);
    return json_answer(201, common::json::write(sp::CreateShareResponse{.id = *id}));
}

// Shares the account has made, with the recipient's e-mail as the other party. Ordering by rowid
// gives the order of insertion, which the random ids could not. Expired and dismissed shares are
// listed too.
HttpResponse on_sent(Service& service, const RouteCall& call) {
    return list_shares(service,
                       "SELECT " SHARE_COLUMNS
                       ", a.email FROM shares s "
                       "JOIN accounts a ON a.id = s.recipient_id "
                       "WHERE s.sender_id = ?1 ORDER BY s.rowid",
                       call.bearer->account_id);
}

// The mirror of on_sent: the join is on the sender, so column 14 holds the sender's e-mail.
// Dismissed shares stay in the list and carry their dismissal time.
HttpResponse on_inbox(Service& service, const RouteCall& call) {
    return list_shares(service,
                       "SELECT " SHARE_COLUMNS
                       ", a.email FROM shares s "
                       "JOIN accounts a ON a.id = s.sender_id "
                       "WHERE s.recipient_id = ?1 ORDER BY s.rowid",
                       call.bearer->account_id);
}

// A share is handed out to its recipient only; to anyone else it does not exist.
HttpResponse on_item(Service& service, const RouteCall& call) {
    // The id in the path is the share's, not the item's; the item is found through the row.
    auto row = share_by_id(service, call.ids[0]);
    if (!row) return storage_failure("shared item", row.error());
    // A missing share and someone else's get the same answer, so an id cannot be probed. The
    // sender is refused here as well.
    if (!*row || (*row)->recipient_id != call.bearer->account_id)
        return message_answer(404, "Share not found");
    const sp::ShareInfo& info = (*row)->info;
    // The expiry moment itself already counts as expired: a share that ends at 12:00:00 is served
    // at 11:59:59 and refused at 12:00:00. The row is not removed, so the lists still show it.
    if (info.expires_at && *info.expires_at <= service.now())
        return message_answer(403, "Share expired");
    auto sender = service.store().account_by_id((*row)->sender_id);
    if (!sender) return storage_failure("shared item", sender.error());
    if (!*sender) return message_answer(404, "Share not found");
    // Reads the sender's present record, not a copy from the time of sharing, so the recipient
    // sees later changes. If the record is gone, the share remains but answers 404.
    auto item = service.store().item((*row)->sender_id, info.item_id);
    if (!item) return storage_failure("shared item", item.error());
    if (!*item) return message_answer(404, "Shared item not found");
    sp::SharedItemView view{.share = info,
                            .sender_email = (*sender)->email,
                            .sender_pk_fingerprint = (*sender)->keys.share_pubkey_fingerprint,
                            .item = to_wire(**item)};
    // read_share leaves this field unset, so it is filled in on the view's copy to match what the
    // lists return.
    view.share.peer_email = (*sender)->email;
    return json_answer(200, common::json::write(view));
}

// Marks the share as dismissed by its recipient and keeps the row. COALESCE keeps the first time:
// dismissed at 09:00 and again at 10:00, it still says 09:00, and the second call succeeds too.
HttpResponse on_dismiss(Service& service, const RouteCall& call) {
    auto s = service.store().connection().prepare(
        "UPDATE shares SET dismissed_at = COALESCE(dismissed_at, ?3) "
        "WHERE id = ?1 AND recipient_id = ?2");
    if (!s) return storage_failure("share dismissal", s.error());
    const auto update = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, call.ids[0]));
        CLOUD_TRY((*s)->bind(2, call.bearer->account_id));
        CLOUD_TRY((*s)->bind(3, common::format_rfc3339_z(service.now())));
        return (*s)->run();
    };
    if (auto ran = update(); !ran) return storage_failure("share dismissal", ran.error());
    // SQLite counts the rows the WHERE clause matched, even if the value stayed the same, so 0
    // means an unknown id or another recipient. It must be read before another write on this
    // connection replaces the count.
    if (service.store().connection().changes() == 0) return message_answer(404, "Share not found");
    return no_content();
}

// Only the sender withdraws a share; the recipient dismisses it instead.
HttpResponse on_revoke_share(Service& service, const RouteCall& call) {
    // The sender test is part of the statement, so no separate read is needed before the delete.
    auto s =
        service.store().connection().prepare("DELETE FROM shares WHERE id = ?1 AND sender_id = ?2");
    if (!s) return storage_failure("share revocation", s.error());
    const auto remove = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, call.ids[0]));
        CLOUD_TRY((*s)->bind(2, call.bearer->account_id));
        return (*s)->run();
    };
    if (auto ran = remove(); !ran) return storage_failure("share revocation", ran.error());
    // Nothing deleted means the share is unknown, not this sender's or already withdrawn, so a
    // repeated revocation gets 404, unlike a repeated dismissal.
    if (service.store().connection().changes() == 0) return message_answer(404, "Share not found");
    return no_content();
}

#undef SHARE_COLUMNS

}  // namespace

// Every route asks for a bearer, which is why the handlers use call.bearer without testing it. The
// family also brings the steps that create its table.
RouteFamily routes::shares_family() {
    static constexpr RouteSpec kRoutes[] = {
        {kCreateShare, Access::Bearer, on_create_share},
        {kSentShares, Access::Bearer, on_sent},
        {kReceivedShares, Access::Bearer, on_inbox},
        {kSharedItem, Access::Bearer, on_item},
        {kDismissShare, Access::Bearer, on_dismiss},
        {kRevokeShare, Access::Bearer, on_revoke_share},
    };
    return RouteFamily{.name = "shares", .routes = kRoutes, .schema = kSharesSchema};
}

}  // namespace corvane::cloud
