// The master password change: init, batches, commit and abort of a change session.
#include "cloud/routes/master_password.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/routes/stale_grants.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "common/log.hpp"
#include "sync_protocol/master_password_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// Step 1 of the family's tables; it cannot change once shipped (data folders
// depend on it). A session keeps what the commit puts in force, the verifier it
// was opened against (a commit after another change of the password must fail)
// and the ids of the items received, each counted once. Removing an account
// removes its sessions, and removing a session its item ids.
constexpr const char* kMasterPasswordSchema[] = {
    R"sql(
CREATE TABLE master_password_changes(
    id BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    old_verifier TEXT NOT NULL,
    new_verifier TEXT NOT NULL,
    enc_symmetric_key BLOB NOT NULL,
    kdf_algorithm TEXT NOT NULL,
    kdf_memory_kb INTEGER NOT NULL,
    kdf_iterations INTEGER NOT NULL,
    kdf_parallelism INTEGER NOT NULL,
    enc_vault_key BLOB NOT NULL,
    enc_share_ed25519_sk BLOB NOT NULL,
    enc_share_x25519_sk BLOB NOT NULL,
    items_expected INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL);
CREATE INDEX master_password_changes_by_account ON master_password_changes(account_id);
CREATE INDEX master_password_changes_by_expiry ON master_password_changes(expires_ms);
CREATE TABLE master_password_change_items(
    change_id BLOB NOT NULL REFERENCES master_password_changes(id) ON DELETE CASCADE,
    item_id BLOB NOT NULL,
    PRIMARY KEY(change_id, item_id)) WITHOUT ROWID;
)sql",
};

// A sealed key larger than this is no key a client makes.
constexpr std::size_t kMaxSealedKeyBytes = 4096;
// A sealed item is bounded by the request body; its key is a sealed key.
constexpr std::int32_t kMaxItemsExpected = 1'000'000;

constexpr std::string_view kWrongPassword = "Invalid credentials";
// Answered alike for an id that never existed, one of another account and one that has expired, so
// the caller can't learn which it was.
constexpr std::string_view kNoSession = "No such master password change";

// The account of the bearer; a token outliving its account is no longer valid.
std::optional<Account> bearer_account(Service& service, const RouteCall& call,
                                      HttpResponse& refusal) {
    // Dereferences the bearer without a check, which relies on the four routes being registered
    // with Access::Bearer. The outer result carries a storage error, the inner optional a missing
    // account. When none is returned, refusal holds the answer the handler must send.
    auto account = service.store().account_by_id(call.bearer->account_id);
    if (!account) {
        refusal = storage_failure("master password change", account.error());
        return std::nullopt;
    }
    if (!*account) {
        refusal = unauthorized();
        return std::nullopt;
    }
    return std::move(**account);
}

// Accepts 1 to 4096 bytes inclusive. The init request is held to it for its four sealed keys, a
// batch for the key of each item.
bool sealed_key_ok(const std::vector<std::uint8_t>& key) {
    return !key.empty() && key.size() <= kMaxSealedKeyBytes;
}

// The costs of the new password may only rise: a client (or whoever holds a
// bearer token and the old password) must not make the verifier cheaper to attack.
bool costs_kept(const wire::KdfParamsDto& next, const KdfSettings& stored) {
    // Each cost is compared on its own, so a rise in one doesn't pay for a drop in another. With
    // 65536 KB, 3 iterations and parallelism 4 stored, 131072/2/4 is refused because 2 < 3, while
    // the unchanged 65536/3/4 passes.
    return next.memory_kb >= stored.memory_kb && next.iterations >= stored.iterations &&
           next.parallelism >= stored.parallelism;
}

// What a commit needs of an open session.
struct OpenChange {
    // The account's verifier as it was at init; the commit hands it to the store as the one that
    // must still be in force.
    std::string old_verifier;
    std::string new_verifier;
    // Holds only the sealed keys and the derivation settings read from the session row. The public
    // keys are not filled in, so this must not replace an account's keys as a whole.
    AccountKeys keys;
    std::int32_t items_expected = 0;
};

// The account's own session of that id, still open; another account's is as unknown,
// and one whose time is up is removed.
DbResult<std::optional<OpenChange>> open_change(Service& service, std::int64_t account,
                                                const common::Uuid& id) {
    // Shared by batch, commit and abort. An error means storage failed; an empty optional means
    // there is no session the caller may use, which the handlers answer with 404.
    Connection& db = service.store().connection();
    std::int64_t expires_ms = 0;
    OpenChange change;
    {
        // The inner block releases the read statement before the delete further down runs on the
        // same connection. The account is part of the WHERE clause, so ownership is settled by the
        // query and needs no later check.
        auto s = db.prepare(
            "SELECT old_verifier, new_verifier, enc_symmetric_key, kdf_algorithm, kdf_memory_kb, "
            "kdf_iterations, kdf_parallelism, enc_vault_key, enc_share_ed25519_sk, "
            "enc_share_x25519_sk, items_expected, expires_ms FROM master_password_changes "
            "WHERE id = ?1 AND account_id = ?2");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->bind(2, account));
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::optional<OpenChange>();
        const Statement& r = **s;
        change.old_verifier = r.text(0);
        change.new_verifier = r.text(1);
        change.keys.enc_symmetric_key = r.blob(2);
        // The columns are read by position, so the indexes must follow the order of the SELECT
        // list. The costs were bound from 32-bit values at init, so narrowing them back loses
        // nothing.
        change.keys.kdf = {.algorithm = r.text(3),
                           .memory_kb = static_cast<std::uint32_t>(r.int64(4)),
                           .iterations = static_cast<std::uint32_t>(r.int64(5)),
                           .parallelism = static_cast<std::uint32_t>(r.int64(6))};
        change.keys.enc_vault_key = r.blob(7);
        change.keys.enc_share_ed25519_sk = r.blob(8);
        change.keys.enc_share_x25519_sk = r.blob(9);
        change.items_expected = static_cast<std::int32_t>(r.int64(10));
        expires_ms = r.int64(11);
    }
    // The deadline itself is already too late, the same boundary as in the sweep: with expires_ms
    // 5000 a session is open at 4999 and removed at 5000. Checking here keeps an expired session
    // unusable even when the sweep hasn't run yet.
    if (expires_ms <= service.now().unix_millis()) {
        auto s = db.prepare("DELETE FROM master_password_changes WHERE id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->run());
        return std::optional<OpenChange>();
    }
    return std::optional(std::move(change));
}

// Counts distinct items, because the table's primary key is the pair of session and item. A
// count(*) query yields one row even when nothing matches, so a session without items gives 0 and
// only an error needs handling.
DbResult<std::int32_t> items_received(Connection& db, const common::Uuid& id) {
    auto s = db.prepare("SELECT count(*) FROM master_password_change_items WHERE change_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return static_cast<std::int32_t>((*s)->int64(0));
}

// Matches on the id alone, not on the account, so callers first get the session through
// open_change. Deleting an id that is already gone succeeds.
DbResult<> drop_change(Connection& db, const common::Uuid& id) {
    auto s = db.prepare("DELETE FROM master_password_changes WHERE id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_uuid(1, id));
    return (*s)->run();
}

// Opens the session, replacing any other of the account: a client that lost its
// session (a crash, a lost answer) starts again, and only the newest can commit.
DbResult<> insert_change(Connection& db, const common::Uuid& id, std::int64_t account,
                         const std::string& old_verifier,
                         const wire::MasterPasswordChangeInitRequest& body,
                         std::int64_t expires_ms) {
    // Delete and insert stand or fall together: an early return leaves the transaction
    // uncommitted, so when the insert fails the account keeps its earlier session.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
        // Removes the older session with its item ids, so the count for the new session starts at
        // 0.
        auto s = db.prepare("DELETE FROM master_password_changes WHERE account_id = ?1");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind(1, account));
        CLOUD_TRY((*s)->run());
    }
    {
        auto s = db.prepare(
            "INSERT INTO master_password_changes(id, account_id, old_verifier, new_verifier, "
            "enc_symmetric_key, kdf_algorithm, kdf_memory_kb, kdf_iterations, kdf_parallelism, "
            "enc_vault_key, enc_share_ed25519_sk, enc_share_x25519_sk, items_expected, "
            "expires_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        if (!s) return std::unexpected(std::move(s.error()));
        CLOUD_TRY((*s)->bind_uuid(1, id));
        CLOUD_TRY((*s)->bind(2, account));
        CLOUD_TRY((*s)->bind(3, old_verifier));
        // Stored as sent, because the client has already hashed it the second time; the old hash,
        // in contrast, arrives hashed once and is hashed again in on_init before it is compared.
        CLOUD_TRY((*s)->bind(4, body.new_auth_hash_doubled));
        CLOUD_TRY((*s)->bind_blob(5, body.new_enc_symmetric_key));
        CLOUD_TRY((*s)->bind(6, body.new_kdf_params.algorithm));
        CLOUD_TRY((*s)->bind(7, std::int64_t{body.new_kdf_params.memory_kb}));
        CLOUD_TRY((*s)->bind(8, std::int64_t{body.new_kdf_params.iterations}));
        CLOUD_TRY((*s)->bind(9, std::int64_t{body.new_kdf_params.parallelism}));
        CLOUD_TRY((*s)->bind_blob(10, body.new_enc_vault_key));
        CLOUD_TRY((*s)->bind_blob(11, body.new_enc_share_ed25519_sk));
        CLOUD_TRY((*s)->bind_blob(12, body.new_enc_share_x25519_sk));
        CLOUD_TRY((*s)->bind(13, std::int64_t{body.items_expected}));
        CLOUD_TRY((*s)->bind(14, expires_ms));
        CLOUD_TRY((*s)->run());
    }
    return tx->commit();
}

// Checks run from the proof of the password to the form of the new values, and nothing is written
// to the session tables until all of them pass. A caller without the current password therefore
// learns nothing about the rest of its request beyond whether the body could be read.
HttpResponse on_init(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::MasterPasswordChangeInitRequest>(request, refusal);
    if (!body) return refusal;
    // The bearer alone does not change the password: the current one is proven anew,
    // and wrong proofs count against the account as a wrong sign-in does.
    const bool proven =
        constant_time_equal(sha256_hex(body->old_auth_hash.view()), account->auth_verifier);
    // Asked before the failure is counted, and told whether the proof was right. When it returns
    // an answer the request ends here, so that attempt is not added to the count below.
    if (auto wait = service.limited(account->email, request, proven)) return *wait;
    if (!proven) {
        service.count_failure(account->email, request);
        return message_answer(403, kWrongPassword);
    }
    // The stored verifier is compared as text with the output of sha256_hex, so its form has to
    // match exactly; the same digest in another spelling would lock the account out.
    if (!is_hash_hex(body->new_auth_hash_doubled))
        return message_answer(400,
                              "new_auth_hash_doubled must be 64 lower-case hexadecimal characters");
    if (!sealed_key_ok(body->new_enc_symmetric_key) || !sealed_key_ok(body->new_enc_vault_key) ||
        !sealed_key_ok(body->new_enc_share_ed25519_sk) ||
        !sealed_key_ok(body->new_enc_share_x25519_sk))
        return message_answer(400, "Sealed keys must be present and at most 4096 bytes");
    if (body->new_kdf_params.algorithm.empty())
        return message_answer(400, "new_kdf_params.algorithm must not be empty");
    // Measured against the settings now in force for the account, not against fixed minimums.
    if (!costs_kept(body->new_kdf_params, account->keys.kdf))
        return message_answer(400, "new_kdf_params must not lower the key-derivation costs");
    // Zero is allowed: such a session can be committed without a batch, as 0 received equals 0
    // expected.
    if (body->items_expected < 0 || body->items_expected > kMaxItemsExpected)
        return message_answer(400, "items_expected must be between 0 and 1000000");
    // Cleared only once the whole request is accepted; a right password with a malformed new value
    // leaves the earlier failures counted.
    service.clear_failures(account->email, request);

    auto id = common::Uuid::generate_v4();
    if (!id) return internal_error();
    // Built from whole seconds only, and the same value goes to the database in milliseconds and
    // to the client in the answer, so both sides hold the same deadline.
    const common::Timestamp expires{.seconds =
                                        service.now().seconds + kMasterPasswordChangeSeconds};
    // Records the verifier that was just proven, which lets the commit notice a password change
    // made in between.
    auto opened = insert_change(service.store().connection(), *id, account->id,
                                account->auth_verifier, *body, expires.unix_millis());
    if (!opened) return storage_failure("master password change init", opened.error());
    return json_answer(200, common::json::write(wire::MasterPasswordChangeInitResponse{
                                .session_id = *id,
                                .upload_batch_limit = wire::kMaxUploadBatchLimit,
                                .expires_at = expires}));
}

HttpResponse on_batch(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::MasterPasswordChangeBatchRequest>(request, refusal);
    if (!body) return refusal;
    const common::Uuid& id = call.ids[0];
    // Looked up anew for every batch, so a session that was replaced, aborted or has expired takes
    // no more items.
    auto change = open_change(service, account->id, id);
    if (!change) return storage_failure("master password change batch", change.error());
    if (!*change) return message_answer(404, kNoSession);
    // Together with the loop below this judges the whole batch before the first id is written: one
    // bad item refuses all of them.
    if (body->items.size() > static_cast<std::size_t>(wire::kMaxUploadBatchLimit))
        return message_answer(413, "At most 100 items per batch");
    for (const auto& item : body->items) {
        if (item.data.empty() || !sealed_key_ok(item.enc_item_key))
            return message_answer(400, "Every item needs its data and its sealed item key");
    }
    Connection& db = service.store().connection();
    // Counted in one transaction, so that a refused batch leaves no id behind.
    auto received = [&]() -> DbResult<std::optional<std::int32_t>> {
        // The lambda gives CLOUD_TRY a function returning DbResult to leave from, as the handler
        // itself returns an HttpResponse. It has three outcomes: an error, an empty optional for
        // too many items, or the new total.
        auto tx = Transaction::begin(db);
        if (!tx) return std::unexpected(std::move(tx.error()));
        for (const auto& item : body->items) {
            // Ignoring ids already present makes a batch repeatable after a lost answer. With 150
            // items announced, sending the same 100 twice still counts 100, and the other 50 bring
            // it to 150.
            auto s = db.prepare(
                "INSERT OR IGNORE INTO master_password_change_items(change_id, item_id) "
                "VALUES(?1, ?2)");
            if (!s) return std::unexpected(std::move(s.error()));
            CLOUD_TRY((*s)->bind_uuid(1, id));
            CLOUD_TRY((*s)->bind_uuid(2, item.item_id));
            CLOUD_TRY((*s)->run());
        }
        // Counted after the inserts and inside the transaction, so the total includes this batch.
        auto count = items_received(db, id);
        if (!count) return std::unexpected(std::move(count.error()));
        // Returning here skips the commit, which undoes the inserts. With 3 announced and 2
        // recorded, a batch of 2 new ids counts 4, is refused, and the session stays at 2.
        if (*count > (*change)->items_expected) return std::optional<std::int32_t>();
        CLOUD_TRY(tx->commit());
        return std::optional(*count);
    }();
    if (!received) return storage_failure("master password change batch", received.error());
    if (!*received) return message_answer(400, "More items than the session announced");
    // The number uploaded is the session's total so far, not the size of this batch, so a client
    // can compare it directly with the number expected.
    return json_answer(
        200, common::json::write(wire::MasterPasswordChangeBatchResponse{
                 .items_uploaded = **received, .items_expected = (*change)->items_expected}));
}

// Puts the session's keys and verifier in force in one store call, then removes the session and
// tells the account's other parties. Everything that can refuse the commit comes before or in that
// store call.
HttpResponse on_commit_change(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    const common::Uuid& id = call.ids[0];
    auto change = open_change(service, account->id, id);
    if (!change) return storage_failure("master password change commit", change.error());
    if (!*change) return message_answer(404, kNoSession);
    Connection& db = service.store().connection();
    auto received = items_received(db, id);
    if (!received) return storage_failure("master password change commit", received.error());
    // Batches that would exceed the announced number are rolled back, so a mismatch means items
    // are still to come. The session stays open and the client can send the rest and commit again.
    if (*received != (*change)->items_expected)
        return message_answer(409, "Not every announced item was uploaded");

    AccountKeys keys = account->keys;  // the public keys stay
    // Replaced field by field on a copy of the account's keys, because the session's own key set
    // lacks the public keys and assigning it whole would blank them.
    keys.enc_symmetric_key = std::move((*change)->keys.enc_symmetric_key);
    keys.kdf = std::move((*change)->keys.kdf);
    keys.enc_vault_key = std::move((*change)->keys.enc_vault_key);
    keys.enc_share_ed25519_sk = std::move((*change)->keys.enc_share_ed25519_sk);
    keys.enc_share_x25519_sk = std::move((*change)->keys.enc_share_x25519_sk);
    // The store gets both verifiers so that checking the old one and setting the new one belong to
    // one call; comparing them here first would leave a gap between check and write. Success
    // yields the new key generation.
    auto generation = service.store().change_master_password(account->id, (*change)->old_verifier,
                                                             (*change)->new_verifier, keys);
    // An error is a storage failure and leaves the session for another try; an empty value,
    // handled next, means the old verifier no longer matched, and that session can never succeed.
    if (!generation) return storage_failure("master password change commit", generation.error());
    if (!*generation) {
        // The password changed since the session opened (a reset, a recovery, another
        // change): the session's key material belongs to a password no longer in force.
        if (auto dropped = drop_change(db, id); !dropped)
            common::log_warn("cloud: stale master password change kept: " +
                             dropped.error().message);
        return message_answer(409, "The master password changed since this session opened");
    }
    // The change is in force; a session left behind could not commit again (its
    // verifier no longer matches) and goes with the sweep.
    if (auto dropped = drop_change(db, id); !dropped)
        common::log_warn("cloud: finished master password change kept: " + dropped.error().message);
    auto revision = service.store().revision(account->id);
    if (!revision) return storage_failure("master password change commit", revision.error());
    // The grants' vault keys were wrapped under the generation just left behind.
    auto stale = stale_emergency_grants(db, account->id, **generation);
    if (!stale) return storage_failure("master password change commit", stale.error());
    service.forget_sessions(account->id);
    service.notify_account(account->id, notice("force_reauth", "password_changed"),
                           call.bearer->device_id, true);
    // The revision falls back to 0 when the store has none for the account. The generation is the
    // one the store has just returned, the same that the stale grants were measured against.
    return json_answer(200, common::json::write(wire::MasterPasswordChangeCommitResponse{
                                .key_generation = **generation,
                                .new_revision = revision->value_or(0),
                                .stale_emergency_contact_ids = std::move(*stale)}));
}

// Goes through open_change, so only the owner can abort, and a second abort or one after the
// deadline gets 404. The account's password and keys are untouched, as nothing of a session is in
// force before its commit.
HttpResponse on_abort(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    const common::Uuid& id = call.ids[0];
    auto change = open_change(service, account->id, id);
    if (!change) return storage_failure("master password change abort", change.error());
    if (!*change) return message_answer(404, kNoSession);
    // Removing the session is all an abort does, so a failure is answered as an error; the commit
    // only logs it, since its real work is done by then.
    if (auto dropped = drop_change(service.store().connection(), id); !dropped)
        return storage_failure("master password change abort", dropped.error());
    return json_answer(200, "{}");
}

// Sessions left open past their time hold sealed keys nobody will commit.
void sweep_expired(Service& service, common::Timestamp now) {
    Connection& db = service.store().connection();
    // Covers all accounts and uses the index on expiry. Item ids go with their sessions through
    // the cascade.
    auto s = db.prepare("DELETE FROM master_password_changes WHERE expires_ms <= ?1");
    if (!s) {
        common::log_warn("cloud: expired master password changes not removed: " +
                         s.error().message);
        return;
    }
    // The function returns nothing, so the lambda gives CLOUD_TRY a result to return. A failure is
    // only logged: open_change refuses expired sessions by itself, and the rows match again at the
    // next sweep.
    const auto removed = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind(1, now.unix_millis()));
        return (*s)->run();
    }();
    if (!removed)
        common::log_warn("cloud: expired master password changes not removed: " +
                         removed.error().message);
}

}  // namespace

// The route table is static because the returned family is expected to refer to it after this
// function has ended. Bearer access on all four routes is what the handlers count on when they
// read call.bearer.
RouteFamily master_password_family() {
    static constexpr RouteSpec kRoutes[] = {
        {kMasterPasswordChangeInit, Access::Bearer, on_init},
        {kMasterPasswordChangeBatch, Access::Bearer, on_batch},
        {kMasterPasswordChangeCommit, Access::Bearer, on_commit_change},
        {kMasterPasswordChangeAbort, Access::Bearer, on_abort},
    };
    return RouteFamily{.name = "master_password",
                       .routes = kRoutes,
                       .schema = kMasterPasswordSchema,
                       .sweep = sweep_expired};
}

}  // namespace corvane::cloud::routes
