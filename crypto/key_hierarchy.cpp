/*
 * Opens an account's symmetric key from its login inputs and creates the full key set of a new
 * account. Unlocking derives the master key and uses it to open the sealed symmetric key, which
 * the session then holds for its encrypt and decrypt calls. Registration runs the same derivation
 * on a fresh Secret Key, seals a fresh symmetric key under the result and has
 * AccountKeys::generate build the vault and sharing keys from that same master key. Each step
 * returns its error at once, so a caller gets a complete result or none.
 */
#include "crypto/key_hierarchy.hpp"

#include "crypto/kdf.hpp"
#include "crypto/kek.hpp"

namespace corvane::crypto {
namespace {

// The wipe has to come first: clear() sets the size to zero, and a wipe after it would cover no
// bytes.
void wipe_blob(SealedBlob& blob) noexcept {
    common::secure_wipe(blob.data(), blob.size());
    blob.clear();
}

}  // namespace

CryptoResult<UnlockedSession> UnlockedSession::unlock(
    std::string_view password, const SecretKey& secret_key, std::string_view email,
    std::span<const std::uint8_t> enc_symmetric_key) {
    // Default costs fit only accounts registered with the same values; other costs give another
    // master key, so those accounts need unlock_with_params.
    return unlock_with_params(password, secret_key, email, enc_symmetric_key, KdfParams{});
}

CryptoResult<UnlockedSession> UnlockedSession::unlock_with_params(
    std::string_view password, const SecretKey& secret_key, std::string_view email,
    std::span<const std::uint8_t> enc_symmetric_key, const KdfParams& params) {
    auto master_key = derive_master_key_with_params(password, secret_key.bytes(), email, params);
    if (!master_key) {
        return std::unexpected(master_key.error());
    }
    // The derivation cannot tell a wrong password from a right one, it just yields a different
    // master key. The mismatch first shows here, when the authenticated decryption fails.
    auto key = SymmetricKey::decrypt_with(*master_key, enc_symmetric_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    return UnlockedSession(std::move(*key));
}

CryptoResult<SealedBlob> UnlockedSession::encrypt(std::span<const std::uint8_t> plaintext) const {
    return aead::encrypt(key_, plaintext);
}

CryptoResult<common::SecretBytes> UnlockedSession::decrypt(
    std::span<const std::uint8_t> blob) const {
    return aead::decrypt(key_, blob);
}

AccountKeys::~AccountKeys() {
    wipe_blob(enc_vault_key);
    wipe_blob(enc_share_ed25519_sk);
    wipe_blob(enc_share_x25519_sk);
    common::secure_wipe(share_ed25519_pk.data(), share_ed25519_pk.size());
    common::secure_wipe(share_x25519_pk.data(), share_x25519_pk.size());
    common::secure_wipe(share_pubkey_fingerprint.data(), share_pubkey_fingerprint.size());
    // The three secret keys wipe themselves.
}

CryptoResult<AccountKeys> AccountKeys::generate(const MasterKey& master_key) {
    AccountKeys keys;
    auto vault_key = VaultKey::generate();
    if (!vault_key) {
        return std::unexpected(vault_key.error());
    }
    keys.vault_key = std::move(*vault_key);
    // Wraps the copy inside keys, because the move above zeroed the local one; wrapping the local
    // key here would seal 32 zero bytes.
    auto enc_vault_key = keys.vault_key.wrap(master_key);
    if (!enc_vault_key) {
        return std::unexpected(enc_vault_key.error());
    }
    keys.enc_vault_key = std::move(*enc_vault_key);

    auto ed = generate_ed25519_keypair();
    if (!ed) {
        return std::unexpected(ed.error());
    }
    keys.share_ed25519_sk = std::move(ed->seed);
    keys.share_ed25519_pk = ed->public_key;

    auto x = generate_x25519_keypair();
    if (!x) {
        return std::unexpected(x.error());
    }
    keys.share_x25519_sk = std::move(x->secret_key);
    keys.share_x25519_pk = x->public_key;

    // One KEK seals both sharing secrets. That works because aead::encrypt draws a new random
    // nonce for each call.
    auto kek = derive_share_sk_wrap_kek(master_key);
    if (!kek) {
        return std::unexpected(kek.error());
    }
    auto enc_ed = aead::encrypt(*kek, keys.share_ed25519_sk.bytes());
    if (!enc_ed) {
        return std::unexpected(enc_ed.error());
    }
    keys.enc_share_ed25519_sk = std::move(*enc_ed);
    auto enc_x = aead::encrypt(*kek, keys.share_x25519_sk.bytes());
    if (!enc_x) {
        return std::unexpected(enc_x.error());
    }
    keys.enc_share_x25519_sk = std::move(*enc_x);

    // Covers both public keys, so it must follow both key pair assignments; earlier, it would be
    // computed over zero-initialised fields.
    keys.share_pubkey_fingerprint = pubkey_fingerprint(keys.share_ed25519_pk, keys.share_x25519_pk);
    return keys;
}

CryptoResult<RegistrationBundle> register_account(std::string_view password, std::string_view email,
                                                  const KdfParams& params) {
    auto secret_key = SecretKey::generate();
    if (!secret_key) {
        return std::unexpected(secret_key.error());
    }
    // Every key below is a wiping type, so each early return leaves nothing behind.
    auto master_key = derive_master_key_with_params(password, secret_key->bytes(), email, params);
    if (!master_key) {
        return std::unexpected(master_key.error());
    }
    auto symmetric_key = SymmetricKey::generate();
    if (!symmetric_key) {
        return std::unexpected(symmetric_key.error());
    }
    auto enc_symmetric_key = symmetric_key->encrypt_with(*master_key);
    if (!enc_symmetric_key) {
        return std::unexpected(enc_symmetric_key.error());
    }
    // Taken from the master key while it is still alive; the master key is dropped when this
    // function returns and is not part of the bundle.
    Key32 auth_hash = derive_auth_hash(*master_key);
    auto account_keys = AccountKeys::generate(*master_key);
    if (!account_keys) {
        return std::unexpected(account_keys.error());
    }
    // The bundle carries the KDF costs because unlock_with_params needs the same ones, with the
    // same password, e-mail and Secret Key, to reach the master key that opens enc_symmetric_key.
    return RegistrationBundle{
        .secret_key = *secret_key,
        .enc_symmetric_key = std::move(*enc_symmetric_key),
        .kdf_params = params,
        .account_keys = std::move(*account_keys),
        .auth_hash = std::move(auth_hash),
    };
}

}  // namespace corvane::crypto
