#include "desktop/commands/emergency.hpp"

#include "common/json/record.hpp"

#include "desktop/ipc/command.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/rest/emergency.hpp"
#include "core/rest/shares.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/keys.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::desktop::commands::emergency {
namespace {

namespace sp = sync_protocol;
namespace rest = core::rest;
using core::session::V1KeyMaterial;

constexpr std::string_view kNoKeys = "v1 keys not loaded \u2014 cloud-login again";
constexpr std::string_view kNoUnlockKeys =
    "emergency_unlock_vault requires key_generation>=1 on grantee account";
constexpr std::int32_t kWaitHours[] = {0, 24, 48, 72, 168};
constexpr std::string_view kViewPermission = "view";
constexpr std::string_view kSignatureRefused =
    "emergency invite signature verification failed \u2014 refusing to unwrap vault_key";

bool allowed_wait(std::int32_t hours) {
    return std::find(std::begin(kWaitHours), std::end(kWaitHours), hours) != std::end(kWaitHours);
}

std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

std::optional<std::string> optional_text(const std::optional<common::Uuid>& id) {
    if (!id) return std::nullopt;
    return id->to_string();
}

std::optional<std::string> optional_text(const std::optional<common::Timestamp>& at) {
    if (!at) return std::nullopt;
    return common::format_rfc3339_offset(*at);
}

AppResult<common::Uuid> parse_id(std::string_view text) {
    auto id = common::Uuid::parse(text);
    if (!id) return std::unexpected(AppError::from_uuid(id.error()));
    return *id;
}

template <class T>
AppResult<T> from_core(core::CoreResult<T> result) {
    if (!result) return std::unexpected(AppError::from(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

AppResult<V1KeyMaterial> copy_keys(AppState& state, std::string_view missing) {
    auto keys = state.session()->get_v1_keys();
    if (!keys) return std::unexpected(AppError::internal(std::string(missing)));
    return std::move(*keys);
}

// The grantee's published keys, checked before anything is wrapped for them: both 32
// bytes, and the service's fingerprint the one they hash to.
struct GranteeKeys {
    crypto::PublicKey x25519_pk{};
    crypto::Fingerprint fingerprint{};
};

AppResult<GranteeKeys> check_grantee_keys(const sp::SharePubkeyInfo& info) {
    if (info.x25519_pk.size() != 32 || info.ed25519_pk.size() != 32)
        return std::unexpected(AppError::internal("grantee pubkey length mismatch"));
    GranteeKeys keys;
    std::copy(info.x25519_pk.begin(), info.x25519_pk.end(), keys.x25519_pk.begin());
    keys.fingerprint =
        crypto::pubkey_fingerprint(std::span<const std::uint8_t, 32>(info.ed25519_pk),
                                   std::span<const std::uint8_t, 32>(info.x25519_pk));
    if (info.fingerprint.size() != keys.fingerprint.size() ||
        !std::equal(info.fingerprint.begin(), info.fingerprint.end(), keys.fingerprint.begin()))
        return std::unexpected(
            AppError::internal("grantee fingerprint mismatch \u2014 possible server tampering"));
    return keys;
}

// The grantee's published keys, asked for with the copied sign-in.
boost::asio::awaitable<AppResult<sp::SharePubkeyInfo>> look_up(const rest::Transport& client,
                                                               const core::sync::SyncConfig& config,
                                                               const std::string& email) {
    co_return co_await on_blocking_pool([&] {
        return from_core(rest::get_recipient_pubkeys(client, config.server_url,
                                                     config.access_token.view(), email));
    });
}

AppResult<crypto::WrappedKey> wrap_for(const V1KeyMaterial& keys, const GranteeKeys& grantee) {
    auto wrapped = crypto::wrap_vault_key_for_grantee(grantee.x25519_pk, keys.vault_key);
    if (!wrapped)
        return std::unexpected(AppError::internal("ECDH wrap: " + wrapped.error().message()));
    return std::move(*wrapped);
}

// The grantor's signature over the grant as the grantee rebuilds it from the
// service's record. Only a permission of 64 KiB or more cannot be written into the
// payload; it is refused rather than signed ambiguously.
AppResult<crypto::Signature> sign_grant(const V1KeyMaterial& keys, const common::Uuid& grantor_id,
                                        const common::Uuid& grantee_id, const GranteeKeys& grantee,
                                        const crypto::WrappedKey& wrap, std::string_view permission,
                                        std::int32_t wait_hours, common::Timestamp created_at) {
    auto payload = crypto::canonical_emergency_invite_payload(
        grantor_id, grantee_id, grantee.fingerprint, wrap.ephemeral_public_key, wrap.sealed,
        permission, wait_hours, created_at.seconds);
    if (!payload) return std::unexpected(AppError::from(payload.error()));
    return crypto::sign_share(keys.share_ed25519_sk.bytes(), *payload);
}

}  // namespace

AppResult<std::vector<std::uint8_t>> b64_decode(std::string_view text, std::string_view name) {
    auto decoded = common::base64_decode_or_error(text);
    if (!decoded)
        return std::unexpected(AppError::invalid_input(
            std::string(name) + ": base64 decode failed: " + decoded.error()));
    return std::move(*decoded);
}

AppResult<core::sync::SyncConfig> require_cfg(AppState& state) {
    auto config = state.sync_manager()->get_config();
    if (!config) return std::unexpected(AppError::internal("Cloud sync not configured"));
    return std::move(*config);
}

bool fingerprint_matches(std::string_view expected_hex, const crypto::Fingerprint& computed) {
    const std::string_view trimmed = vault::trim_white_space(expected_hex);
    const std::string text = common::hex_encode(computed);
    if (trimmed.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != text[i]) return false;
    }
    return true;
}

EmergencyContactDto to_dto(const sp::EmergencyContactInfo& info) {
    return EmergencyContactDto{
        .id = info.id.to_string(),
        .grantor_user_id = info.grantor_user_id.to_string(),
        .grantor_email = info.grantor_email,
        .grantee_user_id = optional_text(info.grantee_user_id),
        .grantee_email = info.grantee_email,
        .status = info.status,
        .wait_hours = info.wait_hours,
        .permission = info.permission,
        .created_at = common::format_rfc3339_offset(info.created_at),
        .accepted_at = optional_text(info.accepted_at),
        .is_stale = info.is_stale,
        .active_request_id = optional_text(info.active_request_id),
        .active_request_status = info.active_request_status,
        .active_request_auto_approve_at = optional_text(info.active_request_auto_approve_at),
    };
}

boost::asio::awaitable<AppResult<InviteResultDto>> emergency_invite(
    AppState& state, std::string grantee_email, std::int32_t wait_hours, std::string permission,
    std::string expected_fingerprint_hex) {
    // The terms a renewal accepts, so that no grant is made that could never be
    // renewed, nor one the service would not run.
    if (!allowed_wait(wait_hours))
        co_return std::unexpected(AppError::invalid_input("unsupported emergency wait period"));
    if (permission != kViewPermission)
        co_return std::unexpected(
            AppError::invalid_input("only view emergency access can be granted"));
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto keys = copy_keys(state, kNoKeys);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    const rest::SharedTransport client = state.http_client();
    auto found = co_await look_up(*client, *config, grantee_email);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto grantee = check_grantee_keys(*found);
    if (!grantee) co_return std::unexpected(std::move(grantee.error()));
    if (!fingerprint_matches(expected_fingerprint_hex, grantee->fingerprint))
        co_return std::unexpected(AppError::invalid_input(
            "grantee fingerprint changed; verify it again before inviting"));
    auto wrap = wrap_for(*keys, *grantee);
    if (!wrap) co_return std::unexpected(std::move(wrap.error()));
    auto own_id = parse_jwt_sub_uuid(config->access_token.view());
    if (!own_id) co_return std::unexpected(std::move(own_id.error()));
    const common::Timestamp created_at = common::now_utc();
    auto signature = sign_grant(*keys, *own_id, found->user_id, *grantee, *wrap, permission,
                                wait_hours, created_at);
    if (!signature) co_return std::unexpected(std::move(signature.error()));

    const sp::EmergencyContactInvite invite{
        .grantee_email = grantee_email,
        .wait_hours = wait_hours,
        .permission = std::move(permission),
        .enc_vault_key_for_grantee = std::move(wrap->sealed),
        .grantor_signature = {signature->begin(), signature->end()},
        .ephemeral_x25519_pk = std::vector<std::uint8_t>(wrap->ephemeral_public_key.begin(),
                                                         wrap->ephemeral_public_key.end()),
        .created_at = created_at,
    };
    auto sent = co_await on_blocking_pool([&] {
        return from_core(rest::invite_emergency_contact(*client, config->server_url,
                                                        config->access_token.view(), invite));
    });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return InviteResultDto{.grantee_user_id = found->user_id.to_string(),
                              .grantee_email = std::move(grantee_email),
                              .grantee_fingerprint_hex = common::hex_encode(grantee->fingerprint)};
}

boost::asio::awaitable<AppResult<void>> emergency_rotate(
    AppState& state, std::string contact_id, std::string grantee_email,
    std::optional<std::string> grantee_user_id, std::int32_t wait_hours, std::string permission,
    std::string created_at_rfc3339, std::string expected_fingerprint_hex) {
    if (!allowed_wait(wait_hours))
        co_return std::unexpected(AppError::invalid_input("unsupported emergency wait period"));
    if (permission != kViewPermission)
        co_return std::unexpected(
            AppError::invalid_input("only view emergency access can be rotated"));
    auto grant_id = parse_id(contact_id);
    if (!grant_id) co_return std::unexpected(std::move(grant_id.error()));
    auto created_at = common::parse_rfc3339(created_at_rfc3339);
    if (!created_at)
        co_return std::unexpected(
            AppError::invalid_input("created_at_rfc3339: " + created_at.error()));
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto keys = copy_keys(state, kNoKeys);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    const rest::SharedTransport client = state.http_client();
    auto found = co_await look_up(*client, *config, grantee_email);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (grantee_user_id) {
        auto known = parse_id(*grantee_user_id);
        if (!known) co_return std::unexpected(std::move(known.error()));
        if (*known != found->user_id)
            co_return std::unexpected(AppError::invalid_input(
                "emergency contact identity changed; revoke it instead of rotating"));
    }
    auto grantee = check_grantee_keys(*found);
    if (!grantee) co_return std::unexpected(std::move(grantee.error()));
    if (!fingerprint_matches(expected_fingerprint_hex, grantee->fingerprint))
        co_return std::unexpected(AppError::invalid_input(
            "grantee fingerprint changed; verify it again before repairing emergency access"));
    auto wrap = wrap_for(*keys, *grantee);
    if (!wrap) co_return std::unexpected(std::move(wrap.error()));
    auto own_id = parse_jwt_sub_uuid(config->access_token.view());
    if (!own_id) co_return std::unexpected(std::move(own_id.error()));
    // The grant's first creation time, not now: the grantee checks the signature
    // against the time the service keeps for the grant.
    auto signature = sign_grant(*keys, *own_id, found->user_id, *grantee, *wrap, permission,
                                wait_hours, *created_at);
    if (!signature) co_return std::unexpected(std::move(signature.error()));

    const sp::EmergencyRotateRequest renewal{
        .enc_vault_key_for_grantee = std::move(wrap->sealed),
        .ephemeral_x25519_pk = wrap->ephemeral_public_key,
        .grantor_signature = {signature->begin(), signature->end()},
    };
    co_return co_await on_blocking_pool([&] {
        return from_core(rest::rotate_emergency_contact(
            *client, config->server_url, config->access_token.view(), *grant_id, renewal));
    });
}

namespace {

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> list_grants(AppState& state,
                                                                                bool incoming) {
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    const rest::SharedTransport client = state.http_client();
    auto listed = co_await on_blocking_pool([&] {
        return from_core(incoming ? rest::list_incoming_emergency_contacts(
                                        *client, config->server_url, config->access_token.view())
                                  : rest::list_emergency_contacts(*client, config->server_url,
                                                                  config->access_token.view()));
    });
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    std::vector<EmergencyContactDto> out;
    out.reserve(listed->size());
    for (const auto& info : *listed) out.push_back(to_dto(info));
    co_return out;
}

}  // namespace

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_outgoing(
    AppState& state) {
    co_return co_await list_grants(state, false);
}

boost::asio::awaitable<AppResult<std::vector<EmergencyContactDto>>> emergency_list_incoming(
    AppState& state) {
    co_return co_await list_grants(state, true);
}

namespace {

// The common start of the commands on one grant or request, then the request.
template <class T, class Send>
boost::asio::awaitable<AppResult<T>> on_one(AppState& state, const std::string& id_text,
                                            Send send) {
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto id = parse_id(id_text);
    if (!id) co_return std::unexpected(std::move(id.error()));
    const rest::SharedTransport client = state.http_client();
    co_return co_await on_blocking_pool([&] {
        return from_core(send(*client, config->server_url, config->access_token.view(), *id));
    });
}

}  // namespace

boost::asio::awaitable<AppResult<void>> emergency_accept(AppState& state, std::string contact_id) {
    co_return co_await on_one<void>(state, contact_id, rest::accept_emergency_contact);
}

boost::asio::awaitable<AppResult<void>> emergency_revoke(AppState& state, std::string contact_id) {
    co_return co_await on_one<void>(state, contact_id, rest::revoke_emergency_contact);
}

boost::asio::awaitable<AppResult<common::json::Value>> emergency_request_access(
    AppState& state, std::string contact_id) {
    co_return co_await on_one<common::json::Value>(
        state, contact_id,
        [](const rest::Transport& client, std::string_view base, std::string_view token,
           const common::Uuid& id) {
            return rest::request_emergency_access(client, base, token,
                                                  sp::EmergencyAccessRequest{.contact_id = id});
        });
}

boost::asio::awaitable<AppResult<void>> emergency_approve(AppState& state, std::string request_id) {
    co_return co_await on_one<void>(state, request_id, rest::approve_emergency_request);
}

boost::asio::awaitable<AppResult<void>> emergency_reject(AppState& state, std::string request_id) {
    co_return co_await on_one<void>(state, request_id, rest::reject_emergency_request);
}

boost::asio::awaitable<AppResult<void>> emergency_invite_raw(AppState& state,
                                                             EmergencyInviteArgs args) {
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto wrapped = b64_decode(args.enc_vault_key_b64, "enc_vault_key_b64");
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    auto signature = b64_decode(args.grantor_signature_b64, "grantor_signature_b64");
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    std::optional<std::vector<std::uint8_t>> ephemeral;
    if (args.ephemeral_x25519_pk_b64) {
        auto decoded = b64_decode(*args.ephemeral_x25519_pk_b64, "ephemeral_x25519_pk_b64");
        if (!decoded) co_return std::unexpected(std::move(decoded.error()));
        ephemeral = std::move(*decoded);
    }
    common::Timestamp created_at = common::now_utc();
    if (args.created_at_rfc3339) {
        auto parsed = common::parse_rfc3339(*args.created_at_rfc3339);
        if (!parsed)
            co_return std::unexpected(
                AppError::invalid_input("created_at_rfc3339: " + parsed.error()));
        created_at = *parsed;
    }
    const sp::EmergencyContactInvite invite{
        .grantee_email = std::move(args.grantee_email),
        .wait_hours = args.wait_hours,
        .permission = std::move(args.permission),
        .enc_vault_key_for_grantee = std::move(*wrapped),
        .grantor_signature = std::move(*signature),
        .ephemeral_x25519_pk = std::move(ephemeral),
        .created_at = created_at,
    };
    const rest::SharedTransport client = state.http_client();
    co_return co_await on_blocking_pool([&] {
        return from_core(rest::invite_emergency_contact(*client, config->server_url,
                                                        config->access_token.view(), invite));
    });
}

boost::asio::awaitable<AppResult<EmergencyVaultDto>> emergency_get_vault(AppState& state,
                                                                         std::string request_id) {
    auto fetched =
        co_await on_one<sp::EmergencyVaultResponse>(state, request_id, rest::get_emergency_vault);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    EmergencyVaultDto out{
        .enc_vault_key_for_grantee_b64 = b64(fetched->enc_vault_key_for_grantee),
        .ephemeral_x25519_pk_b64 = fetched->ephemeral_x25519_pk
                                       ? std::optional(b64(*fetched->ephemeral_x25519_pk))
                                       : std::nullopt,
        .folders = {},
        .grantor_signature_b64 = b64(fetched->grantor_signature),
        .grantor_user_id = fetched->grantor_user_id.to_string(),
        .items = {},
    };
    out.items.reserve(fetched->items.size());
    for (const sp::EncryptedItem& item : fetched->items) {
        out.items.push_back(EmergencyItemRow{
            .data_b64 = b64(item.data),
            .deleted = item.deleted,
            .enc_item_key_b64 =
                item.enc_item_key ? std::optional(b64(*item.enc_item_key)) : std::nullopt,
            .favorite = item.favorite,
            .folder_id = optional_text(item.folder_id),
            .id = item.id.to_string(),
            .revision = item.revision,
            .updated_at = common::format_rfc3339_offset(item.updated_at),
        });
    }
    out.folders.reserve(fetched->folders.size());
    for (const sp::EncryptedFolder& folder : fetched->folders) {
        out.folders.push_back(EmergencyFolderRow{
            .id = folder.id.to_string(),
            .name_b64 = b64(folder.name),
            .parent_id = optional_text(folder.parent_id),
            .revision = folder.revision,
            .updated_at = common::format_rfc3339_offset(folder.updated_at),
        });
    }
    co_return out;
}

namespace {

// The signed members of a grant, each required before the signature is checked.
struct SignedTerms {
    crypto::PublicKey ephemeral_pk{};
    crypto::PublicKey grantor_ed25519_pk{};
    std::int32_t wait_hours = 0;
    std::string permission;
    common::Timestamp created_at;
};

AppResult<SignedTerms> signed_terms(const sp::EmergencyVaultResponse& grant) {
    SignedTerms terms;
    if (!grant.ephemeral_x25519_pk)
        return std::unexpected(AppError::internal("grantor missing ephemeral_x25519_pk"));
    if (grant.ephemeral_x25519_pk->size() != 32)
        return std::unexpected(AppError::internal("grantor ephemeral_pk length mismatch"));
    std::copy(grant.ephemeral_x25519_pk->begin(), grant.ephemeral_x25519_pk->end(),
              terms.ephemeral_pk.begin());
    if (!grant.grantor_ed25519_pk || grant.grantor_ed25519_pk->size() != 32)
        return std::unexpected(AppError::internal("grantor signing key missing or invalid"));
    std::copy(grant.grantor_ed25519_pk->begin(), grant.grantor_ed25519_pk->end(),
              terms.grantor_ed25519_pk.begin());
    if (!grant.wait_hours)
        return std::unexpected(AppError::internal("emergency signature wait_hours missing"));
    terms.wait_hours = *grant.wait_hours;
    if (!grant.permission)
        return std::unexpected(AppError::internal("emergency signature permission missing"));
    terms.permission = *grant.permission;
    if (!grant.created_at)
        return std::unexpected(AppError::internal("emergency signature created_at missing"));
    terms.created_at = *grant.created_at;
    return terms;
}

// One item opened with the vault key; none (counted as skipped) when it does not open
// or its plaintext is not JSON. The item key and the plaintext wipe themselves here.
std::optional<common::json::SecretValue> open_item(const crypto::VaultKey& vault_key,
                                                   const sp::EncryptedItem& item) {
    if (!item.enc_item_key) return std::nullopt;
    auto item_key = crypto::ItemKey::unwrap_from(vault_key, *item.enc_item_key);
    if (!item_key) {
        common::log_warn("emergency unlock: unwrap item_key failed for " + item.id.to_string() +
                         ": " + item_key.error().message());
        return std::nullopt;
    }
    auto plaintext = item_key->decrypt(item.data);
    if (!plaintext) {
        common::log_warn("emergency unlock: decrypt item failed for " + item.id.to_string() + ": " +
                         plaintext.error().message());
        return std::nullopt;
    }
    auto value = common::json::parse_secret(
        std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

boost::asio::awaitable<AppResult<UnlockedVaultDto>> emergency_unlock_vault(AppState& state,
                                                                           std::string request_id) {
    auto config = require_cfg(state);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto keys = copy_keys(state, kNoUnlockKeys);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto id = parse_id(request_id);
    if (!id) co_return std::unexpected(std::move(id.error()));
    const rest::SharedTransport client = state.http_client();
    auto grant = co_await on_blocking_pool([&] {
        return from_core(rest::get_emergency_vault(*client, config->server_url,
                                                   config->access_token.view(), *id));
    });
    if (!grant) co_return std::unexpected(std::move(grant.error()));
    auto terms = signed_terms(*grant);
    if (!terms) co_return std::unexpected(std::move(terms.error()));

    // The payload is rebuilt from what this user knows about itself: a grant made for
    // other keys or another user, or with other terms, does not verify.
    const crypto::Fingerprint own_fingerprint =
        crypto::pubkey_fingerprint(keys->share_ed25519_pk, keys->share_x25519_pk);
    auto own_id = parse_jwt_sub_uuid(config->access_token.view());
    if (!own_id) co_return std::unexpected(std::move(own_id.error()));
    auto payload = crypto::canonical_emergency_invite_payload(
        grant->grantor_user_id, *own_id, own_fingerprint, terms->ephemeral_pk,
        grant->enc_vault_key_for_grantee, terms->permission, terms->wait_hours,
        terms->created_at.seconds);
    if (!payload ||
        !crypto::verify_share(terms->grantor_ed25519_pk, *payload, grant->grantor_signature))
        co_return std::unexpected(AppError::internal(std::string(kSignatureRefused)));

    auto unwrapped = crypto::unwrap_vault_key_from_grantor(
        keys->share_x25519_sk.bytes(), terms->ephemeral_pk, grant->enc_vault_key_for_grantee);
    if (!unwrapped)
        co_return std::unexpected(
            AppError::internal("vault_key unwrap: " + unwrapped.error().message()));
    if (unwrapped->size() != crypto::kKeySize)
        co_return std::unexpected(AppError::internal("unwrapped vault_key length mismatch"));
    auto key = crypto::Key32::from_bytes(
        std::span<const std::uint8_t>(unwrapped->data(), unwrapped->size()));
    if (!key) co_return std::unexpected(AppError::internal("unwrapped vault_key length mismatch"));
    const crypto::VaultKey vault_key(std::move(*key));

    UnlockedVaultDto out{
        .ephemeral_x25519_pk_b64 = b64(terms->ephemeral_pk),
        .grantor_ed25519_pk_available = true,
        .grantor_ed25519_pk_b64 = b64(terms->grantor_ed25519_pk),
        .grantor_user_id = grant->grantor_user_id.to_string(),
        .items = {},
        .signature_b64 = b64(grant->grantor_signature),
        .signature_verified = true,
        .skipped = 0,
        .total = grant->items.size(),
    };
    out.items.reserve(grant->items.size());
    for (const sp::EncryptedItem& item : grant->items) {
        if (item.deleted) continue;
        if (auto opened = open_item(vault_key, item)) {
            out.items.push_back(std::move(*opened));
        } else {
            ++out.skipped;
        }
    }
    co_return out;
}

}  // namespace corvane::desktop::commands::emergency

namespace corvane::desktop::commands {

std::span<const CommandRow> emergency_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"emergency_invite", Async, true,
         async_command<&emergency::emergency_invite, Inject<AppState>,
                       Arg<"grantee_email", std::string>, Arg<"wait_hours", std::int32_t>,
                       Arg<"permission", std::string>,
                       Arg<"expected_fingerprint_hex", std::string>>},
        {"emergency_invite_raw", Async, true,
         async_command<&emergency::emergency_invite_raw, Inject<AppState>,
                       Arg<"args", emergency::EmergencyInviteArgs>>},
        {"emergency_list_outgoing", Async, true,
         async_command<&emergency::emergency_list_outgoing, Inject<AppState>>},
        {"emergency_list_incoming", Async, true,
         async_command<&emergency::emergency_list_incoming, Inject<AppState>>},
        {"emergency_accept", Async, true,
         async_command<&emergency::emergency_accept, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_rotate", Async, true,
         async_command<
             &emergency::emergency_rotate, Inject<AppState>, Arg<"contact_id", std::string>,
             Arg<"grantee_email", std::string>, Arg<"grantee_user_id", std::optional<std::string>>,
             Arg<"wait_hours", std::int32_t>, Arg<"permission", std::string>,
             Arg<"created_at_rfc3339", std::string>, Arg<"expected_fingerprint_hex", std::string>>},
        {"emergency_revoke", Async, true,
         async_command<&emergency::emergency_revoke, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_request_access", Async, true,
         async_command<&emergency::emergency_request_access, Inject<AppState>,
                       Arg<"contact_id", std::string>>},
        {"emergency_approve", Async, true,
         async_command<&emergency::emergency_approve, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_reject", Async, true,
         async_command<&emergency::emergency_reject, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_get_vault", Async, true,
         async_command<&emergency::emergency_get_vault, Inject<AppState>,
                       Arg<"request_id", std::string>>},
        {"emergency_unlock_vault", Async, true,
         async_command<&emergency::emergency_unlock_vault, Inject<AppState>,
                       Arg<"request_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands::emergency {

constexpr auto json_record(std::type_identity<EmergencyContactDto>) {
    namespace j = common::json;
    using R = EmergencyContactDto;
    return j::record<R>(
        "EmergencyContactDto", j::required("id", &R::id),
        j::required("grantor_user_id", &R::grantor_user_id),
        j::optional("grantor_email", &R::grantor_email),
        j::optional("grantee_user_id", &R::grantee_user_id),
        j::required("grantee_email", &R::grantee_email), j::required("status", &R::status),
        j::required("wait_hours", &R::wait_hours), j::required("permission", &R::permission),
        j::required("created_at", &R::created_at), j::optional("accepted_at", &R::accepted_at),
        j::required("is_stale", &R::is_stale),
        j::optional("active_request_id", &R::active_request_id),
        j::optional("active_request_status", &R::active_request_status),
        j::optional("active_request_auto_approve_at", &R::active_request_auto_approve_at));
}

constexpr auto json_record(std::type_identity<EmergencyInviteArgs>) {
    namespace j = common::json;
    using R = EmergencyInviteArgs;
    return j::record<R>("EmergencyInviteArgs", j::required("grantee_email", &R::grantee_email),
                        j::required("wait_hours", &R::wait_hours),
                        j::required("permission", &R::permission),
                        j::required("enc_vault_key_b64", &R::enc_vault_key_b64),
                        j::required("grantor_signature_b64", &R::grantor_signature_b64),
                        j::optional("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
                        j::optional("created_at_rfc3339", &R::created_at_rfc3339));
}

constexpr auto json_record(std::type_identity<InviteResultDto>) {
    namespace j = common::json;
    using R = InviteResultDto;
    return j::record<R>("InviteResultDto", j::required("grantee_user_id", &R::grantee_user_id),
                        j::required("grantee_email", &R::grantee_email),
                        j::required("grantee_fingerprint_hex", &R::grantee_fingerprint_hex));
}

constexpr auto json_record(std::type_identity<EmergencyItemRow>) {
    namespace j = common::json;
    using R = EmergencyItemRow;
    return j::record<R>(
        "EmergencyItemRow", j::required("data_b64", &R::data_b64),
        j::required("deleted", &R::deleted), j::optional("enc_item_key_b64", &R::enc_item_key_b64),
        j::required("favorite", &R::favorite), j::optional("folder_id", &R::folder_id),
        j::required("id", &R::id), j::required("revision", &R::revision),
        j::required("updated_at", &R::updated_at));
}

constexpr auto json_record(std::type_identity<EmergencyFolderRow>) {
    namespace j = common::json;
    using R = EmergencyFolderRow;
    return j::record<R>(
        "EmergencyFolderRow", j::required("id", &R::id), j::required("name_b64", &R::name_b64),
        j::optional("parent_id", &R::parent_id), j::required("revision", &R::revision),
        j::required("updated_at", &R::updated_at));
}

constexpr auto json_record(std::type_identity<EmergencyVaultDto>) {
    namespace j = common::json;
    using R = EmergencyVaultDto;
    return j::record<R>(
        "EmergencyVaultDto",
        j::required("enc_vault_key_for_grantee_b64", &R::enc_vault_key_for_grantee_b64),
        j::optional("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
        j::required("folders", &R::folders),
        j::required("grantor_signature_b64", &R::grantor_signature_b64),
        j::required("grantor_user_id", &R::grantor_user_id), j::required("items", &R::items));
}

constexpr auto json_record(std::type_identity<UnlockedVaultDto>) {
    namespace j = common::json;
    using R = UnlockedVaultDto;
    return j::record<R>(
        "UnlockedVaultDto", j::required("ephemeral_x25519_pk_b64", &R::ephemeral_x25519_pk_b64),
        j::required("grantor_ed25519_pk_available", &R::grantor_ed25519_pk_available),
        j::required("grantor_ed25519_pk_b64", &R::grantor_ed25519_pk_b64),
        j::required("grantor_user_id", &R::grantor_user_id), j::required("items", &R::items),
        j::required("signature_b64", &R::signature_b64),
        j::required("signature_verified", &R::signature_verified),
        j::required("skipped", &R::skipped), j::required("total", &R::total));
}

}  // namespace corvane::desktop::commands::emergency

CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyContactDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyInviteArgs);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::InviteResultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyItemRow);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyFolderRow);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::EmergencyVaultDto);
CORVANE_JSON_DEFINE_CODEC(corvane::desktop::commands::emergency::UnlockedVaultDto);
