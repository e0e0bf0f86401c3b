// Contact keys: the first-seen sharing keys of other users.
#include "storage/known_share_pubkeys.hpp"

#include "storage/database.hpp"

namespace corvane::storage {
namespace {

// Stores and looks up contact keys, one row per user id in `known_share_pubkeys`. The lookup
// selects by user id or e-mail address and turns each row into a record through `decode`; the
// write first clears other users' rows with the same address, then inserts or overwrites the
// contact's own. The column order here is shared by the SELECT, the INSERT parameters and the
// indexes in `decode`, so the three must change together.
constexpr std::string_view kColumns =
    "user_id, email, x25519_pk, ed25519_pk, fingerprint, first_seen_at, user_verified";

std::expected<KnownSharePubkey, StorageError> decode(const Row& row) {
    KnownSharePubkey out;
    auto id_text = row.get_text(0);
    if (!id_text) return std::unexpected(id_text.error());
    auto id = common::Uuid::parse(*id_text);
    if (!id) return std::unexpected(row.conversion_error(0, "contact user id is not a UUID"));
    out.user_id = *id;
    auto email = row.get_optional_text(1);
    if (!email) return std::unexpected(email.error());
    out.email = std::move(*email);
    // Each pair ties a column index to the member it fills; a NULL e-mail is accepted above, while
    // these go through the non-optional getter.
    for (auto [index, field] : {std::pair{2, &out.x25519_pk}, std::pair{3, &out.ed25519_pk},
                                std::pair{4, &out.fingerprint}}) {
        auto blob = row.get_blob(index);
        if (!blob) return std::unexpected(blob.error());
        *field = std::move(*blob);
    }
    auto seen = row.get_text(5);
    if (!seen) return std::unexpected(seen.error());
    auto parsed = common::parse_rfc3339(*seen);
    if (!parsed)
        return std::unexpected(row.conversion_error(5, "first_seen_at: " + parsed.error()));
    out.first_seen_at = *parsed;
    auto verified = row.get_int64(6);
    if (!verified) return std::unexpected(verified.error());
    out.user_verified = *verified != 0;
    return out;
}

}  // namespace

// Can return several rows: if A is stored under the queried id and B under the queried address,
// both come back, ordered by id. A row with a NULL address matches by id alone.
std::expected<std::vector<KnownSharePubkey>, StorageError> find_known_share_pubkeys(
    Database& db, const common::Uuid& user_id, std::string_view email) {
    // E-mail addresses compare without regard to ASCII case, as the service treats them.
    return db.query_list("SELECT " + std::string(kColumns) +
                             " FROM known_share_pubkeys WHERE user_id = ?1 OR lower(email) = "
                             "lower(?2) ORDER BY user_id",
                         decode, user_id, email);
}

std::expected<void, StorageError> pin_known_share_pubkey(Database& db,
                                                         const KnownSharePubkey& keys) {
    return db.immediate_scope([&]() -> std::expected<void, StorageError> {
        // One row per contact: the user id and the e-mail address each name one.
        if (keys.email) {
            // The contact's own row is spared for the upsert below. If A holds an address and B is
            // pinned with it in other letter case, A's row goes.
            auto cleared = db.execute(
                "DELETE FROM known_share_pubkeys WHERE user_id <> ?1 AND lower(email) = lower(?2)",
                keys.user_id, *keys.email);
            if (!cleared) return std::unexpected(cleared.error());
        }
        // On a known user id every other column is replaced, including `first_seen_at` and
        // `user_verified`, so a caller that wants to keep the stored values must pass them in; an
        // absent e-mail overwrites the stored one with NULL.
        auto written = db.execute(
            "INSERT INTO known_share_pubkeys (" + std::string(kColumns) +
                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(user_id) DO UPDATE SET "
                "email = excluded.email, x25519_pk = excluded.x25519_pk, "
                "ed25519_pk = excluded.ed25519_pk, fingerprint = excluded.fingerprint, "
                "first_seen_at = excluded.first_seen_at, user_verified = excluded.user_verified",
            keys.user_id, keys.email, keys.x25519_pk, keys.ed25519_pk, keys.fingerprint,
            keys.first_seen_at, keys.user_verified);
        if (!written) return std::unexpected(written.error());
        return {};
    });
}

}  // namespace corvane::storage
