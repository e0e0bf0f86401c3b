/*
 * Checks the JSON options of a WebAuthn request and turns them into Options, and builds the
 * credential JSON that answers one. Options::parse reads through member, which yields null for
 * whatever is missing, so the type checks that follow handle absent and mistyped members alike.
 * Binary members go through bytes, which decodes them and enforces their size limits. Every
 * refusal carries the same error, kPasskeyInvalid, so a caller cannot tell which check failed.
 * valid_rp guards both parse and trusted_domain.
 */
#include "desktop/services/passkey_options.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "desktop/state/passkey_error.hpp"
#include "vault/url_host.hpp"

namespace corvane::desktop::passkey {

namespace {

using common::json::Value;

constexpr std::string_view kPublicKeyType = "public-key";

// One lasting null, so that member can return a reference even when it finds nothing.
const Value& null_value() {
    static const Value null;
    return null;
}

// A member of an object; null when it is missing or `value` is no object.
const Value& member(const Value& value, std::string_view key) {
    // A null result can be the input of the next lookup, so member(member(p, "rp"), "id") ends in
    // null whichever level is missing. The reference points into the caller's tree and is good
    // only while that lives.
    if (!value.is_object()) return null_value();
    const auto it = value.find(key);
    return it == value.end() ? null_value() : *it;
}

bool is_string(const Value& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

AppError invalid() { return error(kPasskeyInvalid); }

// A credential list: an array of at most ten descriptors, each of type "public-key"
// with an id of 1 to 2048 bytes.
AppResult<std::vector<std::vector<std::uint8_t>>> credential_list(const Value& list) {
    // An empty list passes here; parse refuses it where at least one credential is needed.
    if (!list.is_array() || list.size() > kMaxCredentials) return std::unexpected(invalid());
    std::vector<std::vector<std::uint8_t>> ids;
    ids.reserve(list.size());
    for (const Value& entry : list) {
        if (!is_string(member(entry, "type"), kPublicKeyType)) return std::unexpected(invalid());
        auto id = bytes(member(entry, "id"), kMaxCredentialIdBytes);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(std::move(*id));
    }
    return ids;
}

// ES256 among the offered algorithms. An unsigned integer never equals -7, however its
// bits would read as a signed one.
bool offers_es256(const Value& params) {
    if (!params.is_array()) return false;
    return std::ranges::any_of(params, [](const Value& entry) {
        // One matching entry is enough, whatever else is offered. The number tests come before
        // get, which throws on a value that is no number. is_number_integer also holds for
        // unsigned values, hence the extra test: 18446744073709551609 converted to a signed 64-bit
        // integer would be -7.
        const Value& alg = member(entry, "alg");
        return is_string(member(entry, "type"), kPublicKeyType) && alg.is_number_integer() &&
               !alg.is_number_unsigned() && alg.get<std::int64_t>() == kCoseEs256;
    });
}

bool is_dotted_decimal(std::string_view host) {
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    return !last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// `max` counts decoded bytes, and an empty value is refused, so a result holds 1 to `max` bytes.
AppResult<std::vector<std::uint8_t>> bytes(const Value& value, std::size_t max) {
    if (!value.is_string()) return std::unexpected(invalid());
    const auto& text = value.get_ref<const std::string&>();
    // A coarse bound that spares decoding huge texts; the exact limit is applied afterwards. With
    // a `max` of 2048, texts of up to 4096 characters are decoded, while 2048 bytes need only
    // 2731.
    if (text.size() > 2 * max) return std::unexpected(invalid());
    auto decoded = common::base64url_decode(text);
    if (!decoded || decoded->empty() || decoded->size() > max) return std::unexpected(invalid());
    return std::move(*decoded);
}

bool valid_rp(std::string_view rp) {
    if (rp.empty() || rp.size() > kMaxRelyingPartyBytes) return false;
    if (rp == "localhost" || rp.find('.') == std::string_view::npos) return false;
    // Behind "https://" the whole text must come back as the URL's host, unchanged: any
    // upper case, port, user information, path, query or fragment would either end the
    // host early or be rewritten by the parser.
    std::string url = "https://";
    url.append(rp);
    const vault::UrlHost parsed = vault::parse_url_host(url);
    if (parsed.kind != vault::UrlHost::Kind::host || parsed.host != rp) return false;
    // An address rather than a domain: IPv6 is bracketed; IPv4 ends in a number.
    return !parsed.host.starts_with('[') && !is_dotted_decimal(parsed.host);
}

bool trusted_domain(std::string_view rp, std::span<const std::string> origins,
                    std::span<const std::string> associated_domains) {
    if (!valid_rp(rp)) return false;
    const std::string origin = "https://" + std::string(rp);
    if (std::ranges::find(origins, origin) == origins.end()) return false;
    const std::string entry = "webcredentials:" + std::string(rp);
    const std::string developer_entry = entry + "?mode=developer";
    return std::ranges::any_of(associated_domains, [&](const std::string& domain) {
        return domain == entry || domain == developer_entry;
    });
}

AppResult<Options> Options::parse(const Value& options, bool assertion,
                                  std::string_view expected_rp) {
    const Value& p = member(options, "publicKey");
    // A sign-in request carries the relying party as "rpId", a registration as "id" inside "rp".
    const Value& rp = assertion ? member(p, "rpId") : member(member(p, "rp"), "id");
    if (!is_string(rp, expected_rp) || !valid_rp(expected_rp)) return std::unexpected(invalid());
    auto challenge = bytes(member(p, "challenge"), kMaxChallengeBytes);
    if (!challenge) return std::unexpected(std::move(challenge.error()));

    Options parsed{.rp_id = std::string(expected_rp),
                   .challenge = std::move(*challenge),
                   .credentials = {},
                   .user = std::nullopt,
                   .assertion = assertion};
    if (assertion) {
        // Must be spelled out: a missing value or "preferred" is refused.
        if (!is_string(member(p, "userVerification"), "required"))
            return std::unexpected(invalid());
        const Value& allowed = member(p, "allowCredentials");
        if (allowed.is_null()) return std::unexpected(invalid());
        auto ids = credential_list(allowed);
        if (!ids) return std::unexpected(std::move(ids.error()));
        // A sign-in has to name the credentials it accepts.
        if (ids->empty()) return std::unexpected(invalid());
        parsed.credentials = std::move(*ids);
        return parsed;
    }

    if (!is_string(member(member(p, "authenticatorSelection"), "userVerification"), "required") ||
        !offers_es256(member(p, "pubKeyCredParams"))) {
        return std::unexpected(invalid());
    }
    const Value& attestation = member(p, "attestation");
    // A missing attestation is accepted. Another text, such as "direct", is refused: the
    // ceremony's answer is always built with none_attestation_object.
    if (attestation.is_string() && !is_string(attestation, "none")) {
        return std::unexpected(invalid());
    }
    const Value& user = member(p, "user");
    const Value& name = member(user, "name");
    if (!name.is_string()) return std::unexpected(invalid());
    const auto& name_text = name.get_ref<const std::string&>();
    // The limit is in bytes, not characters: twenty Chinese characters take 60 bytes in UTF-8.
    if (name_text.empty() || name_text.size() > kMaxUserNameBytes)
        return std::unexpected(invalid());
    const Value& display = member(user, "displayName");
    auto user_id = bytes(member(user, "id"), kMaxUserIdBytes);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    const Value& excluded = member(p, "excludeCredentials");
    // Missing and null both mean that nothing is excluded. The same field holds the allowed
    // credentials of a sign-in and the excluded ones of a registration; `assertion` tells which.
    if (!excluded.is_null()) {
        auto ids = credential_list(excluded);
        if (!ids) return std::unexpected(std::move(ids.error()));
        parsed.credentials = std::move(*ids);
    }
    // Set for registrations only; build_request refuses a registration without it. A display name
    // that is missing or no string is replaced by the name.
    parsed.user = User{
        .id = std::move(*user_id),
        .name = name_text,
        .display_name = display.is_string() ? display.get_ref<const std::string&>() : name_text};
    return parsed;
}

AppResult<Value> credential_json(std::span<const std::uint8_t> credential_id,
                                 std::span<const std::uint8_t> client_data_json,
                                 const Value& response) {
    if (credential_id.empty() || credential_id.size() > kMaxCredentialIdBytes ||
        client_data_json.empty() || client_data_json.size() > kMaxClientDataBytes ||
        !response.is_object()) {
        return std::unexpected(invalid());
    }
    const std::string id = common::base64url_encode(credential_id);
    // Works on a copy, as the caller's response is const; a "clientDataJSON" already in it would
    // be overwritten.
    Value filled = response;
    filled["clientDataJSON"] = common::base64url_encode(client_data_json);
    // The tree keeps members sorted by name, which is the order the service reads.
    Value credential = Value::object();
    credential["extensions"] = Value::object();
    credential["id"] = id;
    credential["rawId"] = id;
    credential["response"] = std::move(filled);
    credential["type"] = std::string(kPublicKeyType);
    return credential;
}

}  // namespace corvane::desktop::passkey
