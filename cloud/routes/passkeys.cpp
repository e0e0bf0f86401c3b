/*
 * Registers, lists, renames and revokes an account's passkeys, and lets one stand in for the
 * second factor of a sign-in that is already pending. Registration and sign-in each take two
 * requests: the start handler draws a challenge, keeps it as a ceremony in the Service and answers
 * with the WebAuthn options, and the finish or verify handler takes that ceremony out, checks the
 * credential against its challenge and only then writes to the database. Ceremonies live in the
 * Service's own table and expire, while passkeys are rows tied to their account. Registering and
 * revoking ask for the password again, and for a second-factor code while that factor is on;
 * renaming needs just the bearer token.
 */
#include "cloud/routes/passkeys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/routes/two_factor.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "cloud/webauthn.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "crypto/hash.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/passkey_messages.hpp"

namespace corvane::cloud::routes {

namespace {

using common::json::Value;
using Bytes = std::vector<std::uint8_t>;
using Ceremony = Service::PasskeyCeremony;

// Step 1 of the family's tables; it cannot change once shipped (data folders depend
// on it). A credential id is registered once in the whole service, so that no
// assertion can be taken for another account's. The public key is the COSE key as
// the authenticator wrote it. Removing an account removes its passkeys.
constexpr const char* kPasskeysSchema[] = {
    R"sql(
CREATE TABLE passkeys(
    id BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    credential_id BLOB NOT NULL UNIQUE,
    public_key BLOB NOT NULL,
    algorithm INTEGER NOT NULL,
    sign_count INTEGER NOT NULL,
    transports TEXT NOT NULL,
    name TEXT NOT NULL,
    rp_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT);
CREATE INDEX passkeys_by_account ON passkeys(account_id);
)sql",
};

// The refusals a client tells apart by their code.
constexpr std::string_view kUnavailable = "auth/passkey_unavailable";
// Sent with 400 when a registration does not verify and with 401 when a sign-in does not.
constexpr std::string_view kInvalid = "auth/passkey_invalid";
// One code for a ceremony that is unknown, expired, already taken or another account's, so the
// answer does not tell these apart.
constexpr std::string_view kCeremonyExpired = "auth/passkey_ceremony_expired";
constexpr std::string_view kLimit = "auth/passkey_limit";
constexpr std::string_view kExists = "auth/passkey_exists";
constexpr std::string_view kNotFound = "auth/passkey_not_found";
constexpr std::string_view kNameInvalid = "auth/passkey_name_invalid";
constexpr std::string_view kWrongCode = "auth/two_factor_invalid";
constexpr std::string_view kReusedCode = "auth/two_factor_reused";
constexpr std::string_view kNotOn = "auth/two_factor_not_enabled";
// Random bytes drawn for each ceremony; 32 bytes make 43 characters in unpadded base64url.
constexpr std::size_t kChallengeBytes = 32;
// Four minutes, sent to the client as the WebAuthn timeout. The server does not enforce this
// value: a ceremony's real end is set from kCeremonySeconds in open_ceremony.
constexpr std::int64_t kCeremonyTimeoutMs = 240'000;

// One row of the passkeys table, as account_passkeys reads it for the handlers.
struct StoredPasskey {
    common::Uuid id;
    Bytes credential_id;
    Bytes public_key;
    // The count stored by the latest accepted sign-in, or by the registration before the first
    // one; the next assertion is checked against it.
    std::uint32_t sign_count = 0;
    std::vector<std::string> transports;
    std::string name;
    std::string rp_id;
    std::string created_at;
    // Unset until the first sign-in with the passkey, because the insert leaves the column null.
    std::optional<std::string> last_used_at;
};

// Reads back the JSON array written at registration. Text that is not an array gives an empty list
// and entries that are not strings are skipped, so ["usb",5,"nfc"] gives usb and nfc. A damaged
// column therefore costs the hints, not the passkey.
std::vector<std::string> transports_from(const std::string& text) {
    std::vector<std::string> out;
    auto parsed = common::json::parse(text);
    if (!parsed || !parsed->is_array()) return out;
    for (const Value& entry : *parsed)
        if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
}

// Loads the account's passkeys, oldest first, with the id breaking ties so that the order is
// stable. An account without passkeys gives an empty list, not an error.
DbResult<std::vector<StoredPasskey>> account_passkeys(Connection& db, std::int64_t account) {
    // The reads below go by column position, counted from 0, so a change to this list must be
    // matched there.
    auto s = db.prepare(
        "SELECT id, credential_id, public_key, sign_count, transports, name, rp_id, created_at, "
        "last_used_at FROM passkeys WHERE account_id = ?1 ORDER BY created_at, id");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, account));
    std::vector<StoredPasskey> out;
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // A step without a row is the normal end of the result; a failed step has already returned
        // above.
        if (!*row) break;
        auto id = (*s)->uuid(0);
        if (!id) return std::unexpected(std::move(id.error()));
        out.push_back(StoredPasskey{.id = *id,
                                    .credential_id = (*s)->blob(1),
                                    .public_key = (*s)->blob(2),
                                    .sign_count = static_cast<std::uint32_t>((*s)->int64(3)),
                                    .transports = transports_from((*s)->text(4)),
                                    .name = (*s)->text(5),
                                    .rp_id = (*s)->text(6),
                                    .created_at = (*s)->text(7),
                                    .last_used_at = (*s)->optional_text(8)});
    }
    return out;
}

// Looks across all accounts, not just the caller's, because the UNIQUE constraint spans the whole
// table. Asking first lets on_register_finish answer 409 for a duplicate, where the failed insert
// would come out as a storage failure.
DbResult<bool> credential_known(Connection& db, std::span<const std::uint8_t> credential_id) {
    auto s = db.prepare("SELECT count(*) FROM passkeys WHERE credential_id = ?1");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind_blob(1, credential_id));
    auto row = (*s)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An aggregate without GROUP BY yields one row even for an empty table, so a successful step
    // needs no test for a missing row.
    return (*s)->int64(0) > 0;
}

// WebAuthn names the account by a handle that holds nothing personal; the service's
// is derived from the account's row, which no other account ever has at the same time.
Bytes user_handle(const Account& account) {
    crypto::Sha256 hash;
    const std::string text = "corvane-account:" + std::to_string(account.id) + ":" + account.email;
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const auto digest = hash.finish();
    return Bytes(digest.begin(), digest.begin() + 16);
}

// None when the option is unset or empty, which turns registration and sign-in by passkey off;
// listing, renaming and revoking still work.
std::optional<webauthn::RelyingParty> relying_party(const Service& service) {
    const auto& rp = service.options().passkey_rp_id;
    if (!rp || rp->empty()) return std::nullopt;
    return webauthn::RelyingParty{.id = *rp, .origins = {"https://" + *rp}};
}

// Without a relying party the default value is returned and usable has no effect.
wire::PasskeyAvailability availability(const Service& service, bool usable) {
    const auto rp = relying_party(service);
    if (!rp) return {};
    return wire::PasskeyAvailability{.available = usable, .rp_id = rp->id, .origins = rp->origins};
}

// The credential as WebAuthn options name it. Sign-in includes the transports, which help the
// browser reach the right authenticator; the exclusion list at registration leaves them out.
Value descriptor(const StoredPasskey& passkey, bool with_transports) {
    Value entry = Value::object();
    entry["id"] = common::base64url_encode(passkey.credential_id);
    entry["type"] = "public-key";
    if (with_transports) entry["transports"] = passkey.transports;
    return entry;
}

// Forgets the ceremonies whose time is up, and makes room for one more of `account`.
void make_room(Service& service, std::int64_t account, std::int64_t now_ms) {
    auto& ceremonies = service.passkey_ceremonies();
    // A ceremony is over at the very millisecond it expires; take_ceremony and sweep_ceremonies
    // use the same comparison.
    std::erase_if(ceremonies, [&](const auto& entry) { return entry.second.expires_ms <= now_ms; });
    for (;;) {
        // Each pass counts the account's ceremonies and finds the one that expires first. The scan
        // starts afresh after an erase, so no iterator to an erased entry is used again.
        auto oldest = ceremonies.end();
        std::size_t held = 0;
        for (auto it = ceremonies.begin(); it != ceremonies.end(); ++it) {
            if (it->second.account_id != account) continue;
            ++held;
            if (oldest == ceremonies.end() || it->second.expires_ms < oldest->second.expires_ms)
                oldest = it;
        }
        // Returns once one more ceremony fits. With a limit of 3 and 3 held, the first pass drops
        // the oldest and the second counts 2 and returns. The limit must be at least 1: with 0 an
        // account without ceremonies would not return here, and erase would be given the end
        // iterator.
        if (held < kMaxCeremoniesPerAccount) return;
        ceremonies.erase(oldest);
    }
}

// A new ceremony's id and challenge, or none when no randomness could be drawn.
std::optional<std::pair<common::Uuid, Bytes>> open_ceremony(Service& service, Ceremony ceremony) {
    Bytes challenge(kChallengeBytes);
    auto id = common::Uuid::generate_v4();
    // Both draws come before make_room, so a failure here does not cost the account an older
    // ceremony.
    if (!id || !common::fill_random(challenge)) return std::nullopt;
    const std::int64_t now_ms = service.now().unix_millis();
    make_room(service, ceremony.account_id, now_ms);
    // The caller's challenge and expiry are overwritten here; it has to supply the account, the
    // kind and either the name or the pending key. The ceremony gets a copy of the challenge
    // because the original is returned for the options.
    ceremony.challenge = challenge;
    ceremony.expires_ms = now_ms + kCeremonySeconds * 1000;
    service.passkey_ceremonies()[*id] = std::move(ceremony);
    return std::pair(*id, std::move(challenge));
}

// Takes the ceremony out: each challenge is answered at most once, whatever the
// outcome. None for an unknown, expired or other ceremony.
std::optional<Ceremony> take_ceremony(Service& service, const common::Uuid& id,
                                      std::int64_t account, bool assertion) {
    auto& ceremonies = service.passkey_ceremonies();
    const auto found = ceremonies.find(id);
    // A request from the wrong account or of the wrong kind leaves the ceremony where it is, so
    // nobody can use up another account's challenge by naming its id.
    if (found == ceremonies.end() || found->second.account_id != account ||
        found->second.assertion != assertion)
        return std::nullopt;
    Ceremony ceremony = std::move(found->second);
    ceremonies.erase(found);
    // Expiry is tested after the erase, so a late answer also removes the entry, and an expired
    // ceremony is refused even if no sweep has run yet.
    if (ceremony.expires_ms <= service.now().unix_millis()) return std::nullopt;
    return ceremony;
}

HttpResponse ceremony_answer(const common::Uuid& id, Value options) {
    return json_answer(
        200, common::json::write(wire::Ceremony{.ceremony_id = id, .options = std::move(options)}));
}

// The second factor in force, proven (and used up) by a request that changes the
// account's passkeys; nullopt when it is right.
std::optional<HttpResponse> code_refusal(Service& service, const Account& account,
                                         std::string_view code, const HttpRequest& request) {
    // The limit is checked before the code is looked at, so a request that must wait does not use
    // up a valid code.
    if (auto wait = service.second_factor_limited(account, request)) return *wait;
    auto check = service.store().use_totp_code(account.id, trim(code), service.now().seconds);
    if (!check) return storage_failure("passkeys", check.error());
    if (*check == TotpCheck::Valid) return std::nullopt;
    // Only a wrong or reused code counts as a failure; a storage error has returned before this.
    service.count_second_factor_failure(account, request);
    return code_answer(401, *check == TotpCheck::Reused ? kReusedCode : kWrongCode);
}

HttpResponse on_list_passkeys(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto stored = account_passkeys(service.store().connection(), account->id);
    if (!stored) return storage_failure("passkey list", stored.error());
    // Here availability tells whether the service offers passkeys at all, so it is true with an
    // empty list too, as long as a relying party is configured.
    wire::AccountPasskeyList list{.availability = availability(service, true), .credentials = {}};
    for (auto& passkey : *stored)
        list.credentials.push_back(wire::AccountPasskey{.id = passkey.id,
                                                        .name = std::move(passkey.name),
                                                        .rp_id = std::move(passkey.rp_id),
                                                        .created_at = std::move(passkey.created_at),
                                                        .last_used_at = passkey.last_used_at});
    return json_answer(200, common::json::write(list));
}

// Checks everything else before the second-factor code, then opens the ceremony and describes the
// key to be made. No passkey is stored until on_register_finish.
HttpResponse on_register_start(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::PasskeyRegisterStartRequest>(request, refusal);
    if (!body) return refusal;
    if (auto refused = password_refusal(service, *account, body->auth_hash.view(), request))
        return *refused;
    // A passkey stands in for the second factor at sign-in, so there must be one.
    if (!account->totp_enabled) return code_answer(400, kNotOn);
    const auto rp = relying_party(service);
    if (!rp) return code_answer(400, kUnavailable);
    const std::string_view name = trim(body->name);
    // The limit is in bytes after trimming, not in characters: an é in UTF-8 takes two.
    if (name.empty() || name.size() > kMaxPasskeyNameBytes) return code_answer(400, kNameInvalid);
    auto stored = account_passkeys(service.store().connection(), account->id);
    if (!stored) return storage_failure("passkey register", stored.error());
    if (stored->size() >= kMaxPasskeysPerAccount) return code_answer(409, kLimit);
    // Last of the checks because a valid code is used up by it: a bad name or a full account is
    // refused while the code can still be used.
    if (auto refused = code_refusal(service, *account, body->code_or_recovery.view(), request))
        return *refused;

    // The name is copied into the ceremony, which outlives this request, and on_register_finish
    // takes it from there; the finishing request does not choose it.
    auto opened = open_ceremony(service, Ceremony{.account_id = account->id,
                                                  .assertion = false,
                                                  .challenge = {},
                                                  .name = std::string(name),
                                                  .pending_key = {},
                                                  .expires_ms = 0});
    if (!opened) return internal_error();
    Value excluded = Value::array();
    // Lets an authenticator that already holds one of the account's passkeys decline to make a
    // second.
    for (const auto& passkey : *stored) excluded.push_back(descriptor(passkey, false));
    Value user = Value::object();
    user["id"] = common::base64url_encode(user_handle(*account));
    user["name"] = account->email;
    user["displayName"] = account->email;
    Value params = Value::array();
    // WebAuthn reads this list in order of preference, so ES256 is asked for before EdDSA.
    for (const std::int64_t alg : {webauthn::kEs256, webauthn::kEdDsa})
        params.push_back(Value{{"alg", alg}, {"type", "public-key"}});
    Value key = Value::object();
    key["attestation"] = "none";
    // The key need not be discoverable, because sign-in sends the account's credential ids itself.
    // User verification is required since the passkey takes the place of the second factor.
    key["authenticatorSelection"] =
        Value{{"residentKey", "discouraged"}, {"userVerification", "required"}};
    key["challenge"] = common::base64url_encode(opened->second);
    key["excludeCredentials"] = std::move(excluded);
    key["pubKeyCredParams"] = std::move(params);
    key["rp"] = Value{{"id", rp->id}, {"name", "Corvane"}};
    key["timeout"] = kCeremonyTimeoutMs;
    key["user"] = std::move(user);
    return ceremony_answer(opened->first, Value{{"publicKey", std::move(key)}});
}

HttpResponse on_register_finish(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::PasskeyRegisterFinishRequest>(call.request, refusal);
    if (!body) return refusal;
    // The ceremony is gone from here on, so a refusal below means starting again with a new
    // challenge.
    const auto ceremony = take_ceremony(service, body->ceremony_id, account->id, false);
    if (!ceremony) return code_answer(400, kCeremonyExpired);
    const auto rp = relying_party(service);
    if (!rp) return code_answer(400, kUnavailable);
    auto made = webauthn::verify_registration(body->credential, ceremony->challenge, *rp);
    if (!made) {
        common::log_warn("cloud: a passkey registration was refused: " +
                         std::string(webauthn::describe(made.error())));
        return code_answer(400, kInvalid);
    }
    Connection& db = service.store().connection();
    // The limit, the duplicate check and the insert share one transaction, and only the last step
    // of the insert commits it. The returns in between leave nothing written.
    auto tx = Transaction::begin(db);
    if (!tx) return storage_failure("passkey register", tx.error());
    auto stored = account_passkeys(db, account->id);
    if (!stored) return storage_failure("passkey register", stored.error());
    // Checked again because several ceremonies can be open at once: with one place left, two
    // starts both pass, and the second to finish is refused here.
    if (stored->size() >= kMaxPasskeysPerAccount) return code_answer(409, kLimit);
    auto known = credential_known(db, made->id);
    if (!known) return storage_failure("passkey register", known.error());
    if (*known) return code_answer(409, kExists);
    auto id = common::Uuid::generate_v4();
    if (!id) return internal_error();
    const std::string created_at = common::format_rfc3339_z(service.now());
    // Turns the list into a JSON array so that it can be stored as text, for example
    // ["usb","internal"], which transports_from reads back.
    Value transports = made->transports;
    auto s = db.prepare(
        "INSERT INTO passkeys(id, account_id, credential_id, public_key, algorithm, sign_count, "
        "transports, name, rp_id, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!s) return storage_failure("passkey register", s.error());
    // CLOUD_TRY returns a database error from the function around it, and the handler returns an
    // HttpResponse. The lambda, called at once, gathers those errors into one result.
    const auto inserted = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, *id));
        CLOUD_TRY((*s)->bind(2, account->id));
        CLOUD_TRY((*s)->bind_blob(3, made->id));
        CLOUD_TRY((*s)->bind_blob(4, made->public_key));
        CLOUD_TRY((*s)->bind(5, made->algorithm));
        CLOUD_TRY((*s)->bind(6, std::int64_t{made->sign_count}));
        CLOUD_TRY((*s)->bind(7, common::json::dump(transports)));
        CLOUD_TRY((*s)->bind(8, ceremony->name));
        CLOUD_TRY((*s)->bind(9, rp->id));
        CLOUD_TRY((*s)->bind(10, created_at));
        CLOUD_TRY((*s)->run());
        return tx->commit();
    }();
    if (!inserted) return storage_failure("passkey register", inserted.error());
    HttpResponse answer =
        json_answer(201, common::json::write(wire::AccountPasskey{.id = *id,
                                                                  .name = ceremony->name,
                                                                  .rp_id = rp->id,
                                                                  .created_at = created_at,
                                                                  .last_used_at = std::nullopt}));
    return answer;
}

// Drops a registration the user gave up. A sign-in ceremony's id is not accepted here, and a
// second call for the same id gets 404.
HttpResponse on_register_abandon(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    if (!take_ceremony(service, call.ids[0], account->id, false))
        return code_answer(404, kCeremonyExpired);
    return no_content();
}

HttpResponse on_rename(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::PasskeyRenameRequest>(call.request, refusal);
    if (!body) return refusal;
    const std::string_view name = trim(body->name);
    if (name.empty() || name.size() > kMaxPasskeyNameBytes) return code_answer(400, kNameInvalid);
    Connection& db = service.store().connection();
    // The account in the condition keeps one account from renaming another's passkey; such an id
    // matches no row and gets the same 404 as an unknown one.
    auto s = db.prepare("UPDATE passkeys SET name = ?1 WHERE id = ?2 AND account_id = ?3");
    if (!s) return storage_failure("passkey rename", s.error());
    const auto renamed = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind(1, name));
        CLOUD_TRY((*s)->bind_uuid(2, call.ids[0]));
        CLOUD_TRY((*s)->bind(3, account->id));
        return (*s)->run();
    }();
    if (!renamed) return storage_failure("passkey rename", renamed.error());
    // Must be read before another statement runs on this connection. Setting the name it already
    // has still counts as a change, so that is not a 404.
    if (db.changes() == 0) return code_answer(404, kNotFound);
    return no_content();
}

HttpResponse on_revoke_passkey(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    const auto account = bearer_account(service, call, refusal);
    if (!account) return refusal;
    auto body = read_body<wire::PasskeyRevokeRequest>(request, refusal);
    if (!body) return refusal;
    if (auto refused = password_refusal(service, *account, body->auth_hash.view(), request))
        return *refused;
    Connection& db = service.store().connection();
    // The passkey is looked up before the code is checked, so an id that is not the account's gets
    // 404 without using up a code.
    auto stored = account_passkeys(db, account->id);
    if (!stored) return storage_failure("passkey revoke", stored.error());
    if (std::ranges::none_of(*stored, [&](const auto& p) { return p.id == call.ids[0]; }))
        return code_answer(404, kNotFound);
    // With the second factor off, the password alone proves the account, as it does
    // for every other change then.
    if (account->totp_enabled) {
        if (auto refused = code_refusal(service, *account, body->code_or_recovery.view(), request))
            return *refused;
    }
    // Reached only after the password, and the code where one is needed, have been accepted.
    service.clear_failures(account->email, request);
    auto s = db.prepare("DELETE FROM passkeys WHERE id = ?1 AND account_id = ?2");
    if (!s) return storage_failure("passkey revoke", s.error());
    const auto removed = [&]() -> DbResult<> {
        CLOUD_TRY((*s)->bind_uuid(1, call.ids[0]));
        CLOUD_TRY((*s)->bind(2, account->id));
        return (*s)->run();
    }();
    if (!removed) return storage_failure("passkey revoke", removed.error());
    return no_content();
}

// The sign-in waiting for its second factor, by its token; the refusal has no code,
// which the client reads as an expired sign-in.
const Service::PendingSignIn* pending_sign_in(Service& service, std::string_view token,
                                              std::string& key, HttpResponse& refusal) {
    // Pending sign-ins are found by the hash of their token, not by the token itself. The key is
    // handed back because the callers need it to tie a ceremony to the sign-in and to erase the
    // entry.
    key = sha256_hex(token);
    const auto* found = service.pending_sign_ins().find(key, service.now().unix_millis());
    if (found == nullptr) refusal = message_answer(401, "Invalid or expired pending token");
    return found;
}

HttpResponse on_sign_in_available(Service& service, const RouteCall& call) {
    HttpResponse refusal;
    auto body = read_body<wire::PasskeyPendingRequest>(call.request, refusal);
    if (!body) return refusal;
    std::string key;
    const auto* pending = pending_sign_in(service, body->pending_token.view(), key, refusal);
    if (pending == nullptr) return refusal;
    auto stored = account_passkeys(service.store().connection(), pending->account_id);
    if (!stored) return storage_failure("passkey availability", stored.error());
    // True only when a relying party is configured and the account has at least one passkey, the
    // same two conditions on_sign_in_start asks for.
    return json_answer(200, common::json::write(availability(service, !stored->empty())));
}

HttpResponse on_sign_in_start(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::PasskeyPendingRequest>(request, refusal);
    if (!body) return refusal;
    std::string key;
    const auto* pending = pending_sign_in(service, body->pending_token.view(), key, refusal);
    if (pending == nullptr) return refusal;
    // The id is copied out because pending points into the Service's table.
    const std::int64_t account_id = pending->account_id;
    auto account = service.store().account_by_id(account_id);
    if (!account) return storage_failure("passkey sign-in", account.error());
    if (!*account) return message_answer(401, "Invalid or expired pending token");
    if (auto wait = service.second_factor_limited(**account, request)) return *wait;
    const auto rp = relying_party(service);
    auto stored = account_passkeys(service.store().connection(), account_id);
    if (!stored) return storage_failure("passkey sign-in", stored.error());
    if (!rp || stored->empty()) return code_answer(400, kUnavailable);
    // The pending key binds the challenge to this one sign-in; on_sign_in_verify compares it with
    // the key of the token it is given.
    auto opened = open_ceremony(service, Ceremony{.account_id = account_id,
                                                  .assertion = true,
                                                  .challenge = {},
                                                  .name = {},
                                                  .pending_key = key,
                                                  .expires_ms = 0});
    if (!opened) return internal_error();
    Value allowed = Value::array();
    for (const auto& passkey : *stored) allowed.push_back(descriptor(passkey, true));
    Value options = Value::object();
    options["allowCredentials"] = std::move(allowed);
    options["challenge"] = common::base64url_encode(opened->second);
    options["rpId"] = rp->id;
    options["timeout"] = kCeremonyTimeoutMs;
    options["userVerification"] = "required";
    return ceremony_answer(opened->first, Value{{"publicKey", std::move(options)}});
}

HttpResponse on_sign_in_verify(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::PasskeyVerifyRequest>(request, refusal);
    if (!body) return refusal;
    std::string key;
    const auto* found = pending_sign_in(service, body->pending_token.view(), key, refusal);
    if (found == nullptr) return refusal;
    // A full copy, because the device name and type are still needed after the entry has been
    // erased below.
    const Service::PendingSignIn pending = *found;
    auto account = service.store().account_by_id(pending.account_id);
    if (!account) return storage_failure("passkey sign-in", account.error());
    if (!*account) {
        // The account was removed after the sign-in began, so the pending entry can never be
        // completed and is dropped.
        service.pending_sign_ins().erase(key);
        return message_answer(401, "Invalid or expired pending token");
    }
    // Comes before the ceremony is taken, so a request told to wait does not lose its challenge.
    if (auto wait = service.second_factor_limited(**account, request)) return *wait;
    // The challenge goes with this attempt whatever its outcome: an assertion can be
    // presented once, and only for the sign-in its ceremony was started for.
    const auto ceremony = take_ceremony(service, body->ceremony_id, pending.account_id, true);
    // With two sign-ins of one account pending, a ceremony started under the first token is
    // refused under the second, and it has been used up by then.
    if (!ceremony || ceremony->pending_key != key) return code_answer(400, kCeremonyExpired);
    const auto rp = relying_party(service);
    if (!rp) return code_answer(400, kUnavailable);

    // The exact reason goes to the log only; the client gets the same answer for an unknown
    // credential as for a failed check. Each such refusal is also reported to the Service as a
    // wrong code for this sign-in.
    const auto refused = [&](std::string_view why) {
        common::log_warn("cloud: a passkey sign-in was refused: " + std::string(why));
        service.wrong_code_for_sign_in(key, **account, request);
        return code_answer(401, kInvalid);
    };
    // The id is read before anything is verified, because it selects the stored public key to
    // verify with. It is only a claim until verify_assertion succeeds.
    auto named = webauthn::credential_id(body->credential);
    if (!named) return refused(webauthn::describe(named.error()));
    Connection& db = service.store().connection();
    auto stored = account_passkeys(db, pending.account_id);
    if (!stored) return storage_failure("passkey sign-in", stored.error());
    // Only the account's own passkeys count: another account's credential is as unknown.
    const auto passkey = std::ranges::find_if(
        *stored, [&](const StoredPasskey& p) { return p.credential_id == *named; });
    if (passkey == stored->end()) return refused("a credential the account does not hold");
    // Checks the assertion against this ceremony's challenge and the stored key, count and handle;
    // the count it returns becomes the one the next sign-in is compared with.
    auto verified =
        webauthn::verify_assertion(body->credential, ceremony->challenge, *rp, passkey->public_key,
                                   passkey->sign_count, user_handle(**account));
    if (!verified) return refused(webauthn::describe(verified.error()));

    auto s = db.prepare("UPDATE passkeys SET sign_count = ?1, last_used_at = ?2 WHERE id = ?3");
    if (!s) return storage_failure("passkey sign-in", s.error());
    const auto used = [&]() -> DbResult<> {
        // The count is an unsigned 32-bit number, widened so that even 4294967295 fits the signed
        // 64-bit column.
        CLOUD_TRY((*s)->bind(1, std::int64_t{verified->sign_count}));
        CLOUD_TRY((*s)->bind(2, common::format_rfc3339_z(service.now())));
        CLOUD_TRY((*s)->bind_uuid(3, passkey->id));
        return (*s)->run();
    }();
    // The counter must be stored before the sign-in is granted, or a copy of the key
    // could present the same count again.
    if (!used) return storage_failure("passkey sign-in", used.error());
    // Erased before the session is made, so the token cannot be exchanged twice. If sign_in then
    // fails, the user has to begin again with the password.
    service.pending_sign_ins().erase(key);
    // The device type in this request wins; when it is empty, the one given as the sign-in began
    // is used, which may itself be unset.
    auto signed_in = service.sign_in(
        **account, pending.device_name,
        body->device_type.empty() ? pending.device_type : std::optional(body->device_type));
    if (!signed_in) return storage_failure("passkey sign-in", signed_in.error());
    return json_answer(200, std::string(common::json::write_secret(*signed_in).view()));
}

// Ceremonies nobody finished are forgotten, so that the table stays as small as the
// number of users in the middle of one.
void sweep_ceremonies(Service& service, common::Timestamp now) {
    // Covers all accounts, including those that do not come back. Correctness does not depend on
    // when it runs, since take_ceremony tests the expiry itself.
    std::erase_if(service.passkey_ceremonies(),
                  [&](const auto& entry) { return entry.second.expires_ms <= now.unix_millis(); });
}

}  // namespace

RouteFamily passkeys_family() {
    // The three sign-in routes are open because their caller has no bearer token yet; their
    // handlers demand the pending token instead. The table is static, so it outlives the call that
    // returns the family.
    static constexpr RouteSpec kRoutes[] = {
        {kListPasskeys, Access::Bearer, on_list_passkeys},
        {kPasskeyRegisterStart, Access::Bearer, on_register_start},
        {kPasskeyRegisterFinish, Access::Bearer, on_register_finish},
        {kPasskeyRegisterAbandon, Access::Bearer, on_register_abandon},
        {kRenamePasskey, Access::Bearer, on_rename},
        {kRevokePasskey, Access::Bearer, on_revoke_passkey},
        {kPasskeySignInAvailable, Access::Open, on_sign_in_available},
        {kPasskeySignInStart, Access::Open, on_sign_in_start},
        {kPasskeySignInVerify, Access::Open, on_sign_in_verify},
    };
    return RouteFamily{.name = "passkeys",
                       .routes = kRoutes,
                       .schema = kPasskeysSchema,
                       .sweep = sweep_ceremonies};
}

}  // namespace corvane::cloud::routes
