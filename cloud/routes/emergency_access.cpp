/*
 * Lets one account, the grantor, leave a wrapped vault key with another, the grantee, who can read
 * the vault after a waiting period. A grant moves from invited to accepted and may end revoked; a
 * request under an accepted grant moves from pending to approved or rejected. Lists and look-ups
 * by id first approve the requests whose time has come, so the status they act on is current.
 * Look-ups also take the caller's account, so outsiders get the 404 of an unknown id. The vault is
 * served in pages, and only while the request is approved and the wrap matches the grantor's key
 * generation.
 */
#include "cloud/routes/emergency_access.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/email_address.hpp"
#include "cloud/routes/users.hpp"
#include "cloud/service.hpp"
#include "common/json/json.hpp"
#include "common/json/value.hpp"
#include "sync_protocol/emergency_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// Step 1 of the family's tables; it cannot change once shipped (data folders
// depend on it). Ids are the 16 UUID bytes. `wrapped_generation` is the
// grantor's key generation when the vault key was last wrapped: a grant wrapped
// under an older one is stale. A grant keeps only its latest request, and
// removing an account removes every grant it is a side of.
constexpr const char* kEmergencyAccessSchema[] = {
    R"sql(
CREATE TABLE emergency_grants(
    id BLOB PRIMARY KEY,
    grantor_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    grantee_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    grantee_email TEXT NOT NULL,
    status TEXT NOT NULL,
    wait_hours INTEGER NOT NULL,
    permission TEXT NOT NULL,
    enc_vault_key BLOB NOT NULL,
    grantor_signature BLOB NOT NULL,
    ephemeral_pk BLOB,
    created_at TEXT NOT NULL,
    accepted_at TEXT,
    wrapped_generation INTEGER NOT NULL);
CREATE INDEX emergency_grants_by_grantor ON emergency_grants(grantor_id);
CREATE INDEX emergency_grants_by_grantee ON emergency_grants(grantee_id);
CREATE TABLE emergency_requests(
    id BLOB PRIMARY KEY,
    grant_id BLOB NOT NULL REFERENCES emergency_grants(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    requested_ms INTEGER NOT NULL,
    auto_approve_ms INTEGER NOT NULL);
CREATE INDEX emergency_requests_by_grant ON emergency_requests(grant_id);
CREATE INDEX emergency_requests_due ON emergency_requests(auto_approve_ms)
    WHERE status = 'pending';
)sql",
};

// A sealed 32-byte key is under a hundred bytes; an e-mail address at most 320.
constexpr std::size_t kMaxWrappedKeyBytes = 1024;
// The length of an Ed25519 signature. The service checks no more than this length; whether the
// signature holds is for the grantee to find out.
constexpr std::size_t kSignatureBytes = 64;
// Being 64 bits wide, it makes the product with a 32-bit number of hours 64 bits wide too: 168
// hours give 604,800,000 ms.
constexpr std::int64_t kMillisPerHour = 3'600'000;

// One row of emergency_grants. The two sides are held as internal account numbers, which info_of
// turns into user ids before anything reaches a client.
struct Grant {
    common::Uuid id;
    std::int64_t grantor = 0;
    std::int64_t grantee = 0;
    std::string grantee_email;
    // Compared with the kGrant constants, while the updates in SQL write the words 'accepted' and
    // 'revoked' literally. The constants and those literals have to stay equal.
    std::string status;
    std::int32_t wait_hours = 0;
    std::string permission;
    // Emptied together with the signature when the grant is revoked, so only a live grant carries
    // a usable wrap.
    Bytes enc_vault_key;
    Bytes signature;
    // Absent if the invitation came without one, and after a revocation. A renewal always sets it.
    std::optional<Bytes> ephemeral_pk;
    common::Timestamp created_at;
    std::optional<common::Timestamp> accepted_at;
    // Compared for equality with the grantor's current key generation. Any difference makes the
    // grant stale, which blocks new requests and the vault until on_rotate stores a fresh wrap.
    std::int64_t wrapped_generation = 0;
};

// One row of emergency_requests. A grant has at most one, since on_request_access deletes the
// previous one in the transaction that inserts the next.
struct Request {
    common::Uuid id;
    common::Uuid grant_id;
    std::string status;
    std::int64_t requested_ms = 0;
    // Worked out once, when the request is made, and compared with the service's clock from then
    // on.
    std::int64_t auto_approve_ms = 0;
};

// The column order is a contract with read_grant, which reads by position from 0 to 12: a column
// added in the middle shifts those after it. It is a macro so that the literal joins the WHERE
// clause that follows, which is why it ends in a space.
#define GRANT_SELECT                                                                     \
    "SELECT id, grantor_id, grantee_id, grantee_email, status, wait_hours, permission, " \
    "enc_vault_key, grantor_signature, ephemeral_pk, created_at, accepted_at, "          \
    "wrapped_generation FROM emergency_grants "

// Reads the row the statement currently stands on, so a step must have produced one first. The id
// and the two times are parsed and can fail, and such a failure is returned instead of a
// half-filled grant.
DbResult<Grant> read_grant(const Statement& s) {
    Grant g;
    auto id = s.uuid(0);
    if (!id) return std::unexpected(std::move(id.error()));
    g.id = *id;
    g.grantor = s.int64(1);
    g.grantee = s.int64(2);
    g.grantee_email = s.text(3);
    g.status = s.text(4);
    g.wait_hours = static_cast<std::int32_t>(s.int64(5));
    g.permission = s.text(6);
    g.enc_vault_key = s.blob(7);
    g.signature = s.blob(8);
    g.ephemeral_pk = s.optional_blob(9);
    auto created = s.time(10);
    if (!created) return std::unexpected(std::move(created.error()));
    g.created_at = *created;
    // A missing time is normal here, as the invitation may still be open. The error is for a
    // stored time that cannot be read.
    auto accepted = s.optional_time(11);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    g.accepted_at = *accepted;
    g.wrapped_generation = s.int64(12);
    return g;
}

// Steps the statement to its end. One unreadable row fails the whole read, so a caller never takes
// a shortened list for a complete one.
DbResult<std::vector<Grant>> read_grants(StatementUse& s) {
    std::vector<Grant> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return out;
        auto grant = read_grant(*s);
        if (!grant) return std::unexpected(std::move(grant.error()));
        out.push_back(std::move(*grant));
    }
}

// The grant with that id when `account` is one of its two sides; none otherwise,
// so that no other account learns that it exists.
DbResult<std::optional<Grant>> find_grant(Connection& db, const common::Uuid& id,
                                          std::int64_t account) {
    // The account is bound once and compared with both sides. Since id is the primary key, at most
    // one row comes back, and taking the front one below loses nothing.
    auto s = db.prepare(GRANT_SELECT "WHERE id = ?1 AND (grantor_id = ?2 OR grantee_id = ?2)");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    CLOUD_TRY((*s)->bind(2, account));
    auto grants = read_grants(*s);
    if (!grants) return std::unexpected(std::move(grants.error()));
    if (grants->empty()) return std::optional<Grant>();
    return std::optional(std::move(grants->front()));
}

// As with the grants, read_request takes these columns by position, 0 to 4.
#define REQUEST_SELECT \
    "SELECT id, grant_id, status, requested_ms, auto_approve_ms FROM emergency_requests "

// Takes a single step and so returns the first row or none. Both callers select by a condition
// that matches one row at most.
DbResult<std::optional<Request>> read_request(StatementUse& s) {
    auto row = s->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Request>();
    auto id = s->uuid(0);
    auto grant = s->uuid(1);
    if (!id || !grant) return std::unexpected(DbError{"a stored request's id does not read"});
    return std::optional(Request{.id = *id,
                                 .grant_id = *grant,
                                 .status = s->text(2),
                                 .requested_ms = s->int64(3),
                                 .auto_approve_ms = s->int64(4)});
}

// Needs no ordering to find the latest request, because older ones are deleted when a new one is
// stored.
DbResult<std::optional<Request>> request_of_grant(Connection& db, const common::Uuid& grant) {
    auto s = db.prepare(REQUEST_SELECT "WHERE grant_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, grant));
    return read_request(*s);
}

DbResult<std::optional<Request>> request_by_id(Connection& db, const common::Uuid& id) {
    auto s = db.prepare(REQUEST_SELECT "WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    return read_request(*s);
}

// The waiting period ends on the service's own clock, whatever any client
// states: every pending request whose time has come is approved before a step
// of the family reads or changes one.
DbResult<> approve_due_requests(Connection& db, common::Timestamp now) {
    // Covers the requests of all accounts, not just the caller's, and may run any number of times,
    // since an approved row no longer matches. The partial index on pending rows keeps the search
    // short. The comparison includes equality, so a request due exactly now is approved, which a
    // waiting period of 0 hours depends on.
    auto s = db.prepare(
        "UPDATE emergency_requests SET status = 'approved' "
        "WHERE status = 'pending' AND auto_approve_ms <= ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, now.unix_millis()));
    return (*s)->run();
}

// Overwrites whatever status is stored. Its caller, decide, has to make sure beforehand that the
// request is still pending.
DbResult<> set_request_status(Connection& db, const common::Uuid& id, std::string_view status) {
    auto s = db.prepare("UPDATE emergency_requests SET status = ?1 WHERE id = ?2");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, status));
    CLOUD_TRY((*s)->bind_uuid(2, id));
    return (*s)->run();
}

// Only the listed periods pass, not everything between them: 24 and 48 are accepted, 36 is not.
bool allowed_wait(std::int32_t hours) {
    return std::find(std::begin(kEmergencyWaitHours), std::end(kEmergencyWaitHours), hours) !=
           std::end(kEmergencyWaitHours);
}

// Shared by the handlers so that an id that does not exist and one that belongs to others read
// exactly alike.
HttpResponse grant_not_found() { return message_answer(404, "Emergency contact not found"); }
HttpResponse request_not_found() { return message_answer(404, "Access request not found"); }

// The grant as either side sees it, with its latest request.
DbResult<wire::EmergencyContactInfo> info_of(Service& service, const Grant& grant) {
    // Gathers what the row lacks: both user ids, the grantor's current address and key generation,
    // and the latest request. A grantor account that is not found is no error at this point; it
    // leaves the address out and the grant not stale.
    Store& store = service.store();
    auto grantor = store.account_by_id(grant.grantor);
    if (!grantor) return std::unexpected(std::move(grantor.error()));
    auto grantor_id = user_id_of(service, grant.grantor);
    if (!grantor_id) return std::unexpected(std::move(grantor_id.error()));
    auto grantee_id = user_id_of(service, grant.grantee);
    if (!grantee_id) return std::unexpected(std::move(grantee_id.error()));
    // The grantee's address is the one given at the invitation, while the grantor's is read from
    // the account now. A grant wrapped at generation 1 turns stale when the account reaches 2. A
    // revoked grant is never shown as stale, as there is nothing left to renew.
    wire::EmergencyContactInfo info{
        .id = grant.id,
        .grantor_user_id = *grantor_id,
        .grantor_email = *grantor ? std::optional((*grantor)->email) : std::nullopt,
        .grantee_user_id = *grantee_id,
        .grantee_email = grant.grantee_email,
        .status = grant.status,
        .wait_hours = grant.wait_hours,
        .permission = grant.permission,
        .created_at = grant.created_at,
        .accepted_at = grant.accepted_at,
        .is_stale = *grantor && grant.status != kGrantRevoked &&
                    grant.wrapped_generation != (*grantor)->key_generation,
    };
    auto request = request_of_grant(store.connection(), grant.id);
    if (!request) return std::unexpected(std::move(request.error()));
    if (*request) {
        info.active_request_id = (*request)->id;
        info.active_request_status = (*request)->status;
        // The time of automatic approval means something only while the request waits, so a
        // decided request is shown without it.
        if ((*request)->status == kRequestPending)
            info.active_request_auto_approve_at =
                common::Timestamp::from_unix_millis((*request)->auto_approve_ms);
    }
    return info;
}

// Common ending of the handlers that change a grant: the answer is built from the grant they hold
// in memory, so they must bring it up to date with the row first. The last parameter labels a
// storage failure.
HttpResponse grant_answer(Service& service, unsigned status, const Grant& grant,
                          std::string_view what) {
    auto info = info_of(service, grant);
    if (!info) return storage_failure(what, info.error());
    return json_answer(status, common::json::write(*info));
}

// Shared body of the two lists. The statement passed in must select the columns of GRANT_SELECT
// and take the caller's account as its single parameter.
HttpResponse list_grants(Service& service, const RouteCall& call, const char* sql,
                         std::string_view what) {
    Connection& db = service.store().connection();
    // Has to come before the grants are described, because info_of reads each request's status as
    // it is stored and does not compare times itself.
    if (auto due = approve_due_requests(db, service.now()); !due)
        return storage_failure(what, due.error());
    auto s = db.prepare(sql);
    if (!s) return storage_failure(what, s.error());
    if (auto bound = (*s)->bind(1, call.bearer->account_id); !bound)
        return storage_failure(what, bound.error());
    auto grants = read_grants(*s);
    if (!grants) return storage_failure(what, grants.error());
    std::vector<wire::EmergencyContactInfo> out;
    out.reserve(grants->size());
    // Each grant costs several further look-ups. If one of them fails, the whole list is refused
    // and no partial one goes out.
    for (const Grant& grant : *grants) {
        auto info = info_of(service, grant);
        if (!info) return storage_failure(what, info.error());
        out.push_back(std::move(*info));
    }
    return json_answer(200, common::json::write(out));
}

// Revoked grants are listed too, as neither list filters by status. The order is that of the rows,
// so a replaced grant moves to the position of its new row.
HttpResponse on_list_outgoing(Service& service, const RouteCall& call) {
    return list_grants(service, call, GRANT_SELECT "WHERE grantor_id = ?1 ORDER BY rowid",
                       "emergency contacts");
}

HttpResponse on_list_incoming(Service& service, const RouteCall& call) {
    return list_grants(service, call, GRANT_SELECT "WHERE grantee_id = ?1 ORDER BY rowid",
                       "incoming emergency contacts");
}

// What a wrap must look like, for an invitation and a renewal alike.
std::optional<HttpResponse> wrap_refusal(const Bytes& enc_vault_key, const Bytes& signature,
                                         const std::optional<Bytes>& ephemeral_pk) {
    // The service cannot look into a sealed key, so it holds it to a size only: 1 to 1024 bytes
    // pass. The upper bound keeps a grant from serving as storage for something else.
    if (enc_vault_key.empty() || enc_vault_key.size() > kMaxWrappedKeyBytes)
        return message_answer(400, "enc_vault_key_for_grantee has an impossible size");
    if (signature.size() != kSignatureBytes)
        return message_answer(400, "grantor_signature must be 64 bytes");
    // An invitation may leave this key out. A renewal always passes one.
    if (ephemeral_pk && ephemeral_pk->size() != 32)
        return message_answer(400, "ephemeral_x25519_pk must be 32 bytes");
    return std::nullopt;
}

// Revoked grants keep their row until the same pair is invited again, so they have to be left out
// here, or old ones would use up the grantor's allowance.
DbResult<std::int64_t> count_live_grants(Connection& db, std::int64_t grantor) {
    auto s = db.prepare(
        "SELECT count(*) FROM emergency_grants WHERE grantor_id = ?1 AND status != 'revoked'");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, grantor));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A count without grouping yields exactly one row, even over an empty table, so only the
    // failure of the step needs handling.
    return (*s)->int64(0);
}

DbResult<bool> live_grant_exists(Connection& db, std::int64_t grantor, std::int64_t grantee) {
    auto s = db.prepare(
        "SELECT 1 FROM emergency_grants WHERE grantor_id = ?1 AND grantee_id = ?2 "
        "AND status != 'revoked'");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, grantor));
    CLOUD_TRY((*s)->bind(2, grantee));
    // The step's own result is the answer: true when there is a row, false when there is none.
    return (*s)->step();
}

// Stores a new grant in the invited state. The body is checked first, then both accounts are
// looked up, and the duplicate check, the limit and the writes share one transaction.
HttpResponse on_invite(Service& service, const RouteCall& call) {
    const std::int64_t grantor_id = call.bearer->account_id;
    HttpResponse refusal;
    auto body = read_body<wire::EmergencyContactInvite>(call.request, refusal);
    if (!body) return refusal;
    // The message spells out the periods that allowed_wait takes from its table, so a change to
    // that table has to be repeated in the text.
    if (!allowed_wait(body->wait_hours))
        return message_answer(400, "wait_hours must be 0, 24, 48, 72 or 168");
    if (body->permission != "view") return message_answer(400, "permission must be \"view\"");
    std::optional<Bytes> ephemeral = std::move(body->ephemeral_x25519_pk);
    if (auto bad =
            wrap_refusal(body->enc_vault_key_for_grantee, body->grantor_signature, ephemeral))
        return *bad;
    if (!is_plain_address(body->grantee_email))
        return message_answer(400, "grantee_email is not a plain e-mail address");

    Store& store = service.store();
    Connection& db = store.connection();
    // The grantor's account is needed for its key generation, which is stored with the wrap. A
    // bearer whose account no longer exists is treated as not signed in.
    auto grantor = store.account_by_id(grantor_id);
    if (!grantor) return storage_failure("emergency invite", grantor.error());
    if (!*grantor) return unauthorized();
    auto grantee = store.account_by_email(body->grantee_email);
    if (!grantee) return storage_failure("emergency invite", grantee.error());
    if (!*grantee) return message_answer(404, "No account with that e-mail");
    if ((*grantee)->id == grantor_id)
        return message_answer(400, "An account cannot be its own emergency contact");

    // Begun before the two checks, so that the duplicate and the number of grants are judged in
    // the same transaction that writes the new row.
    auto transaction = Transaction::begin(db);
    if (!transaction) return storage_failure("emergency invite", transaction.error());
    auto exists = live_grant_exists(db, grantor_id, (*grantee)->id);
    if (!exists) return storage_failure("emergency invite", exists.error());
    if (*exists) return message_answer(409, "That account is already an emergency contact");
    auto live = count_live_grants(db, grantor_id);
    if (!live) return storage_failure("emergency invite", live.error());
    // The new grant is not in the count yet, so reaching the limit already refuses: with a limit
    // of 5, a fifth grant passes at a count of 4 and a sixth is refused at 5.
    if (*live >= kMaxEmergencyGrants) return message_answer(413, "Too many emergency contacts");

    // The creation time is the client's and not the service's clock, because the grantee checks
    // the signature against the terms and this time. Replacing it here would make the signature
    // fail.
    Grant grant{.id = common::Uuid::new_v4(),
                .grantor = grantor_id,
                .grantee = (*grantee)->id,
                .grantee_email = body->grantee_email,
                .status = std::string(kGrantInvited),
                .wait_hours = body->wait_hours,
                .permission = body->permission,
                .enc_vault_key = std::move(body->enc_vault_key_for_grantee),
                .signature = std::move(body->grantor_signature),
                .ephemeral_pk = std::move(ephemeral),
                .created_at = body->created_at,
                .accepted_at = std::nullopt,
                .wrapped_generation = (*grantor)->key_generation};
    // The writes sit in a lambda so that CLOUD_TRY can leave with a storage error, which the
    // handler then turns into one answer. The other handlers that write use the same form.
    const auto stored = [&]() -> DbResult<> {
        // A revoked grant between the same two accounts is replaced, so that the
        // pair never holds more than one row.
        auto old =
            db.prepare("DELETE FROM emergency_grants WHERE grantor_id = ?1 AND grantee_id = ?2");
        if (!old) return std::unexpected(std::move(old.error()));
        CLOUD_TRY((*old)->bind(1, grant.grantor));
        CLOUD_TRY((*old)->bind(2, grant.grantee));
        // Can only meet a revoked row, as a live one has already ended in a 409 inside this
        // transaction.
        CLOUD_TRY((*old)->run());
        auto s = db.prepare(
            "INSERT INTO emergency_grants(id, grantor_id, grantee_id, grantee_email, status, "
            "wait_hours, permission, enc_vault_key, grantor_signature, ephemeral_pk, created_at, "
            "accepted_at, wrapped_generation) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, grant.id));
        CLOUD_TRY((*s)->bind(2, grant.grantor));
        CLOUD_TRY((*s)->bind(3, grant.grantee));
        CLOUD_TRY((*s)->bind(4, std::string_view(grant.grantee_email)));
        CLOUD_TRY((*s)->bind(5, std::string_view(grant.status)));
        CLOUD_TRY((*s)->bind(6, std::int64_t{grant.wait_hours}));
        CLOUD_TRY((*s)->bind(7, std::string_view(grant.permission)));
        CLOUD_TRY((*s)->bind_blob(8, grant.enc_vault_key));
        CLOUD_TRY((*s)->bind_blob(9, grant.signature));
        CLOUD_TRY((*s)->bind_optional(10, grant.ephemeral_pk));
        CLOUD_TRY((*s)->bind(11, std::string_view(common::format_rfc3339_z(grant.created_at))));
        CLOUD_TRY((*s)->bind(12, grant.wrapped_generation));
        CLOUD_TRY((*s)->run());
        // Committing is the last step of the lambda, so a failed commit is reported like a failed
        // write and is not answered with 201.
        return transaction->commit();
    }();
    if (!stored) return storage_failure("emergency invite", stored.error());
    return grant_answer(service, 201, grant, "emergency invite");
}

// The grant of `call.ids[0]` as the caller may see it, pending requests settled.
std::optional<Grant> grant_for_call(Service& service, const RouteCall& call, std::string_view what,
                                    HttpResponse& refusal) {
    // Either returns a grant or fills the refusal; a caller that gets none must return that
    // refusal. Finding the grant says only that the caller is one of its sides, so each handler
    // still checks which one.
    Connection& db = service.store().connection();
    if (auto due = approve_due_requests(db, service.now()); !due) {
        refusal = storage_failure(what, due.error());
        return std::nullopt;
    }
    auto grant = find_grant(db, call.ids[0], call.bearer->account_id);
    if (!grant) {
        refusal = storage_failure(what, grant.error());
        return std::nullopt;
    }
    if (!*grant) {
        refusal = grant_not_found();
        return std::nullopt;
    }
    return std::move(**grant);
}

HttpResponse on_accept(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto grant = grant_for_call(service, call, "emergency accept", refusal);
    if (!grant) return refusal;
    // The grantor is a side as well and passes the look-up. It already knows the grant exists, so
    // it gets a 403 and not the 404 an outsider sees.
    if (grant->grantee != call.bearer->account_id)
        return message_answer(403, "Only the emergency contact can accept");
    // Accepting works once: a second attempt finds the status accepted and is refused with that
    // word in the message.
    if (grant->status != kGrantInvited)
        return message_answer(409, "The invitation is not open (" + grant->status + ")");
    // One reading of the clock serves both the row and the answer, so the two cannot disagree.
    const common::Timestamp now = service.now();
    Connection& db = service.store().connection();
    auto s = db.prepare(
        "UPDATE emergency_grants SET status = 'accepted', accepted_at = ?1 WHERE id = ?2");
    if (!s) return storage_failure("emergency accept", s.error());
    const auto updated = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind(1, std::string_view(common::format_rfc3339_z(now))));
        CLOUD_TRY((*s)->bind_uuid(2, grant->id));
        return (*s)->run();
    }();
    if (!updated) return storage_failure("emergency accept", updated.error());
    // Repeats the update on the copy in memory, which grant_answer reports without reading the row
    // again.
    grant->status = std::string(kGrantAccepted);
    grant->accepted_at = now;
    return grant_answer(service, 200, *grant, "emergency accept");
}

// Replaces the wrapped key after the grantor's key has changed. The grant's status, its acceptance
// and any request stay as they are, so the grantee need not accept again and an approved request
// goes on working with the new wrap.
HttpResponse on_rotate(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto body = read_body<wire::EmergencyRotateRequest>(call.request, refusal);
    if (!body) return refusal;
    const Bytes ephemeral(body->ephemeral_x25519_pk.begin(), body->ephemeral_x25519_pk.end());
    if (auto bad =
            wrap_refusal(body->enc_vault_key_for_grantee, body->grantor_signature, ephemeral))
        return *bad;
    auto grant = grant_for_call(service, call, "emergency rotate", refusal);
    if (!grant) return refusal;
    if (grant->grantor != call.bearer->account_id)
        return message_answer(403, "Only the grantor can renew emergency access");
    // An invitation that is still open can be renewed as well as an accepted grant; only a revoked
    // one cannot.
    if (grant->status == kGrantRevoked) return message_answer(409, "Emergency access was revoked");
    auto grantor = service.store().account_by_id(grant->grantor);
    if (!grantor) return storage_failure("emergency rotate", grantor.error());
    if (!*grantor) return unauthorized();

    // The terms and the creation time stay those of the grant: the grantee checks
    // the new signature against them.
    Connection& db = service.store().connection();
    auto s = db.prepare(
        "UPDATE emergency_grants SET enc_vault_key = ?1, grantor_signature = ?2, "
        "ephemeral_pk = ?3, wrapped_generation = ?4 WHERE id = ?5");
    if (!s) return storage_failure("emergency rotate", s.error());
    const auto updated = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_blob(1, body->enc_vault_key_for_grantee));
        CLOUD_TRY((*s)->bind_blob(2, body->grantor_signature));
        CLOUD_TRY((*s)->bind_blob(3, ephemeral));
        // Taking over the account's current generation is what ends staleness: a grant at 1 under
        // an account at 2 is stale before this update and current after it.
        CLOUD_TRY((*s)->bind(4, std::int64_t{(*grantor)->key_generation}));
        CLOUD_TRY((*s)->bind_uuid(5, grant->id));
        return (*s)->run();
    }();
    if (!updated) return storage_failure("emergency rotate", updated.error());
    // The fields are moved out of the body only now, as the bindings above read them.
    grant->enc_vault_key = std::move(body->enc_vault_key_for_grantee);
    grant->signature = std::move(body->grantor_signature);
    grant->ephemeral_pk = ephemeral;
    grant->wrapped_generation = (*grantor)->key_generation;
    return grant_answer(service, 200, *grant, "emergency rotate");
}

HttpResponse on_revoke_grant(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto grant = grant_for_call(service, call, "emergency revoke", refusal);
    if (!grant) return refusal;
    // A revoked grant still has its row and still appears in the lists, but a second revocation is
    // answered as if it did not exist.
    if (grant->status == kGrantRevoked) return grant_not_found();
    // Either side may end the grant. The wrapped key goes with it, and so does its
    // request: nothing of the grant can open the vault afterwards.
    Connection& db = service.store().connection();
    // Both changes take effect together, so a grant cannot end up revoked with its request still
    // in place, nor lose its request while it stays live.
    auto transaction = Transaction::begin(db);
    if (!transaction) return storage_failure("emergency revoke", transaction.error());
    const auto revoked = [&]() -> DbResult<> {
        // The foreign key's cascade works only when a grant's row is deleted. Here the row stays
        // and just changes status, so its request has to be deleted explicitly.
        auto requests = db.prepare("DELETE FROM emergency_requests WHERE grant_id = ?1");
        if (!requests) return std::unexpected(std::move(requests.error()));
        CLOUD_TRY((*requests)->bind_uuid(1, grant->id));
        CLOUD_TRY((*requests)->run());
        // The key and signature columns do not allow NULL, so they are set to empty blobs, while
        // the ephemeral key can be cleared to NULL.
        auto s = db.prepare(
            "UPDATE emergency_grants SET status = 'revoked', enc_vault_key = x'', "
            "grantor_signature = x'', ephemeral_pk = NULL WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, grant->id));
        CLOUD_TRY((*s)->run());
        return transaction->commit();
    }();
    if (!revoked) return storage_failure("emergency revoke", revoked.error());
    return no_content();
}

// Starts the waiting period. The grant's id comes in the body and not in the path, so the steps of
// grant_for_call are carried out here with that id.
HttpResponse on_request_access(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto body = read_body<wire::EmergencyAccessRequest>(call.request, refusal);
    if (!body) return refusal;
    Store& store = service.store();
    Connection& db = store.connection();
    // The same reading sets the request's times and drives the second approval pass below. With a
    // wait of 0 hours both are equal, which is enough for that pass to approve the request.
    const common::Timestamp now = service.now();
    if (auto due = approve_due_requests(db, now); !due)
        return storage_failure("emergency request", due.error());
    auto found = find_grant(db, body->contact_id, call.bearer->account_id);
    if (!found) return storage_failure("emergency request", found.error());
    if (!*found) return grant_not_found();
    const Grant& grant = **found;
    if (grant.grantee != call.bearer->account_id)
        return message_answer(403, "Only the emergency contact can request access");
    if (grant.status != kGrantAccepted)
        return message_answer(409, "The emergency contact is not accepted (" + grant.status + ")");
    auto grantor = store.account_by_id(grant.grantor);
    if (!grantor) return storage_failure("emergency request", grantor.error());
    // Refused before the waiting starts: on_vault makes the same comparison, so the grantee would
    // otherwise wait only to be turned away at the end.
    if (!*grantor || grant.wrapped_generation != (*grantor)->key_generation)
        return message_answer(409, "The grantor must renew emergency access first");
    auto open = request_of_grant(db, grant.id);
    if (!open) return storage_failure("emergency request", open.error());
    // Only a rejected request makes room for another. A pending one must not have its period
    // restarted, and an approved one already gives access.
    if (*open && (*open)->status != kRequestRejected)
        return message_answer(409, "An access request is already " + (*open)->status);

    // With a wait of 24 hours, a request made at 1,000,000 ms is due at 1,000,000 + 24 * 3,600,000
    // = 87,400,000 ms.
    const Request request{.id = common::Uuid::new_v4(),
                          .grant_id = grant.id,
                          .status = std::string(kRequestPending),
                          .requested_ms = now.unix_millis(),
                          .auto_approve_ms = now.unix_millis() + grant.wait_hours * kMillisPerHour};
    auto transaction = Transaction::begin(db);
    if (!transaction) return storage_failure("emergency request", transaction.error());
    const auto stored = [&]() -> DbResult<> {
        // Only the latest request of a grant is kept.
        auto old = db.prepare("DELETE FROM emergency_requests WHERE grant_id = ?1");
        if (!old) return std::unexpected(std::move(old.error()));
        CLOUD_TRY((*old)->bind_uuid(1, grant.id));
        CLOUD_TRY((*old)->run());
        auto s = db.prepare(
            "INSERT INTO emergency_requests(id, grant_id, status, requested_ms, auto_approve_ms) "
            "VALUES(?1, ?2, ?3, ?4, ?5)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, request.id));
        CLOUD_TRY((*s)->bind_uuid(2, request.grant_id));
        CLOUD_TRY((*s)->bind(3, std::string_view(request.status)));
        CLOUD_TRY((*s)->bind(4, request.requested_ms));
        CLOUD_TRY((*s)->bind(5, request.auto_approve_ms));
        CLOUD_TRY((*s)->run());
        return transaction->commit();
    }();
    if (!stored) return storage_failure("emergency request", stored.error());
    // A period of 0 hours is over at once.
    if (auto due = approve_due_requests(db, now); !due)
        return storage_failure("emergency request", due.error());
    // Read back because the approval pass may have changed the row, while the local copy still
    // says pending: a wait of 0 hours is answered as approved, one of 24 hours as pending.
    auto settled = request_by_id(db, request.id);
    if (!settled) return storage_failure("emergency request", settled.error());
    common::json::Value answer = common::json::Value::object();
    answer["id"] = request.id.to_string();
    answer["contact_id"] = grant.id.to_string();
    answer["status"] = *settled ? (*settled)->status : request.status;
    answer["requested_at"] =
        common::format_rfc3339_z(common::Timestamp::from_unix_millis(request.requested_ms));
    answer["auto_approve_at"] =
        common::format_rfc3339_z(common::Timestamp::from_unix_millis(request.auto_approve_ms));
    return json_answer(201, common::json::dump(answer));
}

// The request of `call.ids[0]` with its grant, when the caller is a side of it.
struct RequestAndGrant {
    Request request;
    Grant grant;
};

std::optional<RequestAndGrant> request_for(Service& service, const RouteCall& call,
                                           const common::Uuid& id, std::string_view what,
                                           HttpResponse& refusal) {
    // Like grant_for_call, it returns a value or fills the refusal. Due requests are settled
    // first, so the status handed back already reflects the service's clock.
    Connection& db = service.store().connection();
    if (auto due = approve_due_requests(db, service.now()); !due) {
        refusal = storage_failure(what, due.error());
        return std::nullopt;
    }
    auto request = request_by_id(db, id);
    if (!request) {
        refusal = storage_failure(what, request.error());
        return std::nullopt;
    }
    if (!*request) {
        refusal = request_not_found();
        return std::nullopt;
    }
    auto grant = find_grant(db, (*request)->grant_id, call.bearer->account_id);
    if (!grant) {
        refusal = storage_failure(what, grant.error());
        return std::nullopt;
    }
    // The request exists but the caller is on neither side of its grant. The text is that of an
    // unknown request and not of a missing grant, which would give away that the id is in use.
    if (!*grant) {
        refusal = request_not_found();
        return std::nullopt;
    }
    return RequestAndGrant{std::move(**request), std::move(**grant)};
}

// Carries out the grantor's decision. The outcome is written to the status column as given and
// returned to the client, so it has to be one of the request status words.
HttpResponse decide(Service& service, const RouteCall& call, std::string_view outcome,
                    std::string_view what) {
    HttpResponse refusal;
    auto found = request_for(service, call, call.ids[0], what, refusal);
    if (!found) return refusal;
    if (found->grant.grantor != call.bearer->account_id)
        return message_answer(403, "Only the grantor decides on an access request");
    // Once the waiting period is over the request is approved and stays so: a
    // rejection that comes too late changes nothing.
    if (found->request.status != kRequestPending)
        return message_answer(409, "The access request is already " + found->request.status);
    if (auto set = set_request_status(service.store().connection(), found->request.id, outcome);
        !set)
        return storage_failure(what, set.error());
    common::json::Value answer = common::json::Value::object();
    answer["id"] = found->request.id.to_string();
    answer["status"] = std::string(outcome);
    return json_answer(200, common::json::dump(answer));
}

// Lets the grantor cut the waiting period short, as the vault checks only the status and not the
// time.
HttpResponse on_approve(Service& service, const RouteCall& call) {
    return decide(service, call, kRequestApproved, "emergency approve");
}

// A rejection ends this request but not the grant: the grantee may ask again, and the waiting
// period then starts from the beginning.
HttpResponse on_reject(Service& service, const RouteCall& call) {
    return decide(service, call, kRequestRejected, "emergency reject");
}

// The gap the message's codec leaves for the items when it has none. The members
// before it hold only numbers and a UUID, so its first occurrence is the key.
constexpr std::string_view kItemsGap = "\"items\":[]";
// Room for an item's members besides its two byte arrays (id, times, flags).
constexpr std::size_t kItemTextOverhead = 512;
// As JSON a byte takes at most four characters ("255,").
constexpr std::size_t kTextPerByte = 4;

// One page of the grantor's items in `vault` (which holds none yet), answered.
// The message's own codec writes everything around the items, and each item is
// written by the item's codec into that gap as its row is read: a page is never
// held as rows, wire records and text at once, and its text grows inside one
// reservation for the page's bound instead of being regrown and copied (the part
// of the reservation a small page leaves untouched costs no memory). So one page
// costs about its text and one item beside it.
HttpResponse vault_page(Service& service, wire::EmergencyVaultResponse vault, std::int64_t grantor,
                        const std::optional<PullCursor>& after, std::size_t limit) {
    const ServiceOptions& options = service.options();
    // The folders come on the first page.
    if (!after) {
        // A missing cursor marks the first page, so later pages carry an empty folder list and the
        // client keeps what it received at the start.
        auto folders = service.store().all_folders(grantor);
        if (!folders) return storage_failure("emergency vault", folders.error());
        vault.folders.reserve(folders->size());
        for (const StoredFolder& folder : *folders) vault.folders.push_back(to_wire(folder));
    }
    // Written with has_more false, the longer of its two forms, so that the text
    // after the items can only be shorter in the end.
    const std::string opening = common::json::write(vault);
    const auto gap = opening.find(kItemsGap);
    // The search depends on how the codec spells an empty list. Should that spelling change, the
    // request fails here and no malformed page is sent.
    if (gap == std::string::npos) return internal_error();
    // The gap text is 10 characters long, so when it is found at 40 the closing bracket stands at
    // 49, and the first 49 characters end with the opening bracket.
    const std::size_t items_at = gap + kItemsGap.size() - 1;  // the items' closing bracket
    std::string text;
    // Room for a full page plus one more item, at four characters a byte: bounds of 1,000 and 200
    // bytes reserve 4,800 characters for the items. The allowance for the other members stops
    // growing at 1,024 items, so a large page limit cannot inflate it. This is a reservation and
    // not a limit; the text can still grow beyond it.
    text.reserve(opening.size() + kTextPerByte * (options.max_page_bytes + options.max_item_bytes) +
                 kItemTextOverhead * std::min<std::size_t>(limit, 1024));
    text.append(opening, 0, items_at);
    bool first = true;
    // The callback receives rows one at a time and takes ownership of each, so a row is released
    // once its text has been appended.
    auto more = service.store().read_pull_page(
        grantor, 0, after, limit, options.max_page_bytes, [&](StoredItem&& row) -> DbResult<> {
            const wire::EncryptedItem item = to_wire(std::move(row));
            common::json::Writer writer;
            // An item with 100 bytes of data and a 60-byte key reserves 512 + 4 * 160 = 1,152
            // characters.
            writer.reserve(kItemTextOverhead +
                           kTextPerByte * (item.data.size() +
                                           (item.enc_item_key ? item.enc_item_key->size() : 0)));
            common::json::Codec<wire::EncryptedItem>::write(writer, item);
            // The comma goes before every item but the first, so a page with one item has none and
            // an empty page closes as an empty list.
            if (!first) text.push_back(',');
            first = false;
            text.append(writer.buffer().data(), writer.buffer().size());
            return {};
        });
    if (!more) return storage_failure("emergency vault", more.error());
    // Known only once the page has been read, which is why the message is written a second time.
    vault.has_more = *more;
    // Only what follows the items differs from the opening.
    const std::string closing = common::json::write(vault);
    // Confirms that both writings agree up to and including the closing bracket. If they did not,
    // the same position would cut the second one at the wrong place.
    if (closing.compare(0, items_at + 1, opening, 0, items_at + 1) != 0) return internal_error();
    // Begins with the bracket that closes the items, which the text so far lacks.
    text.append(closing, items_at);
    return json_answer(200, std::move(text));
}

// Serves the grantee one page of the vault. The query is checked first, then the request's sides
// and status, then the wrap's generation, and only after that are any items read.
HttpResponse on_vault(Service& service, const RouteCall& call) {
    auto pairs = parse_query(call.request.query());
    if (!pairs) return message_answer(400, "Malformed query string");
    std::optional<common::Uuid> id;
    std::optional<std::int64_t> after_revision;
    std::optional<common::Uuid> after_id;
    // Unknown names are ignored, and if a name is repeated the last value counts.
    for (const auto& [key, value] : *pairs) {
        if (key == "request_id") {
            auto parsed = common::Uuid::parse(value);
            if (!parsed) return message_answer(400, "request_id must be a UUID");
            id = *parsed;
        } else if (key == "after_revision") {
            std::int64_t revision = -1;
            const char* end = value.data() + value.size();
            const auto read = std::from_chars(value.data(), end, revision);
            // Three ways to fail: no number or one too large sets the error code, trailing text as
            // in "12x" leaves the pointer short of the end, and "-1" parses but is negative.
            if (read.ec != std::errc{} || read.ptr != end || revision < 0)
                return message_answer(400, "after_revision must be a revision");
            after_revision = revision;
        } else if (key == "after_id") {
            auto parsed = common::Uuid::parse(value);
            if (!parsed) return message_answer(400, "after_id must be a UUID");
            after_id = *parsed;
        }
    }
    if (!id) return message_answer(400, "request_id is required");
    // The two form one cursor. Half of one does not say where the next page begins, and the cursor
    // below dereferences both on the strength of this check.
    if (after_revision.has_value() != after_id.has_value())
        return message_answer(400, "after_revision and after_id go together");
    HttpResponse refusal;
    auto found = request_for(service, call, *id, "emergency vault", refusal);
    if (!found) return refusal;
    const Grant& grant = found->grant;
    // The grantor's own request ids open nothing: only the grantee reads the vault.
    if (grant.grantee != call.bearer->account_id) return request_not_found();
    // A pending and a rejected request are told apart, as both are refused but only the first may
    // still open by waiting.
    if (found->request.status == kRequestPending)
        return message_answer(403, "Access has not been approved yet");
    if (found->request.status != kRequestApproved)
        return message_answer(403, "Access was " + found->request.status);
    Store& store = service.store();
    auto grantor = store.account_by_id(grant.grantor);
    if (!grantor) return storage_failure("emergency vault", grantor.error());
    if (!*grantor) return request_not_found();
    // Approval alone is not enough, since the grantor's key can change after it. The approval is
    // kept, so the same request works again once the grantor has renewed the wrap.
    if (grant.wrapped_generation != (*grantor)->key_generation)
        return message_answer(409, "The grantor must renew emergency access first");
    auto grantor_id = user_id_of(service, grant.grantor);
    if (!grantor_id) return storage_failure("emergency vault", grantor_id.error());
    // One page of the items, bounded as a pull's is, so that no answer (and no
    // memory of the service) grows with the grantor's vault.
    std::optional<PullCursor> after;
    if (after_id) after = PullCursor{*after_revision, *after_id};
    std::size_t limit = service.options().max_page_size;
    // A forced page size can only lower the configured maximum, never raise it.
    if (const auto forced = service.forced_page_size()) limit = std::min(limit, *forced);
    // The items are left empty on purpose: vault_page looks for the empty list and writes the
    // items into it. The other members are sent with every page.
    wire::EmergencyVaultResponse vault{
        .enc_vault_key_for_grantee = grant.enc_vault_key,
        .ephemeral_x25519_pk = grant.ephemeral_pk,
        .grantor_signature = grant.signature,
        .grantor_user_id = *grantor_id,
        .grantor_ed25519_pk = (*grantor)->keys.share_ed25519_pk,
        .wait_hours = grant.wait_hours,
        .permission = grant.permission,
        .created_at = grant.created_at,
    };
    return vault_page(service, std::move(vault), grant.grantor, after, limit);
}

}  // namespace

RouteFamily emergency_access_family() {
    // Every route asks for a bearer, and the handlers count on it: they read the caller's account
    // from the call without testing that it is there.
    static constexpr RouteSpec kRoutes[] = {
        {kListEmergencyGrants, Access::Bearer, on_list_outgoing},
        {kListIncomingEmergencyGrants, Access::Bearer, on_list_incoming},
        {kInviteEmergencyContact, Access::Bearer, on_invite},
        {kAcceptEmergencyGrant, Access::Bearer, on_accept},
        {kRotateEmergencyGrant, Access::Bearer, on_rotate},
        {kRevokeEmergencyGrant, Access::Bearer, on_revoke_grant},
        {kRequestEmergencyAccess, Access::Bearer, on_request_access},
        {kApproveEmergencyRequest, Access::Bearer, on_approve},
        {kRejectEmergencyRequest, Access::Bearer, on_reject},
        {kEmergencyVault, Access::Bearer, on_vault},
    };
    // The schema travels with the routes, so the tables these handlers query are declared by the
    // same family that serves them.
    return RouteFamily{
        .name = "emergency_access", .routes = kRoutes, .schema = kEmergencyAccessSchema};
}

}  // namespace corvane::cloud::routes
