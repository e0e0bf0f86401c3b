// Messages of account passkeys: the registered passkeys, whether passkeys can be
// used, the server side of a WebAuthn ceremony, and the request bodies. The bodies
// are free-form objects on the wire, written with ascending member names; the
// records declare their members in that order.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"

namespace corvane::sync_protocol {

// One registered passkey; read from the service and written to the interface.
struct AccountPasskey {
    common::Uuid id{};
    std::string name{};
    std::string rp_id{};
    std::string created_at{};  // kept as sent, not parsed as a date
    std::optional<std::string> last_used_at{};

    bool operator==(const AccountPasskey&) const = default;
};

constexpr auto json_record(std::type_identity<AccountPasskey>) {
    namespace j = common::json;
    using R = AccountPasskey;
    return j::record<R>("AccountPasskey", j::required("id", &R::id), j::required("name", &R::name),
                        j::required("rp_id", &R::rp_id), j::required("created_at", &R::created_at),
                        j::optional("last_used_at", &R::last_used_at));
}

struct PasskeyAvailability {
    bool available = false;
    std::optional<std::string> rp_id{};                 // the relying party
    std::optional<std::vector<std::string>> origins{};  // allowed web origins

    bool operator==(const PasskeyAvailability&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyAvailability>) {
    namespace j = common::json;
    using R = PasskeyAvailability;
    return j::record<R>("PasskeyAvailability", j::required("available", &R::available),
                        j::optional("rp_id", &R::rp_id), j::optional("origins", &R::origins));
}

// Answer of GET /auth/passkeys: the availability members at the top level of the
// same object, then the credentials.
struct AccountPasskeyList {
    PasskeyAvailability availability{};
    std::vector<AccountPasskey> credentials{};

    bool operator==(const AccountPasskeyList&) const = default;
};

constexpr auto json_record(std::type_identity<AccountPasskeyList>) {
    namespace j = common::json;
    using R = AccountPasskeyList;
    return j::record<R>("AccountPasskeyList", j::flattened(&R::availability),
                        j::required("credentials", &R::credentials));
}

// A server-side ceremony that was started. The options are the service's WebAuthn
// options, passed through untouched; checking them is the ceremony code's job.
struct Ceremony {
    common::Uuid ceremony_id{};
    common::json::Value options{};

    bool operator==(const Ceremony&) const = default;
};

constexpr auto json_record(std::type_identity<Ceremony>) {
    namespace j = common::json;
    return j::record<Ceremony>("Ceremony", j::required("ceremony_id", &Ceremony::ceremony_id),
                               j::required("options", &Ceremony::options));
}

// Body of POST /auth/passkeys/register/start.
struct PasskeyRegisterStartRequest {
    common::SecretString auth_hash{};
    common::SecretString code_or_recovery{};
    std::string name{};  // the passkey's display name

    bool operator==(const PasskeyRegisterStartRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyRegisterStartRequest>) {
    namespace j = common::json;
    using R = PasskeyRegisterStartRequest;
    return j::record<R>("PasskeyRegisterStartRequest", j::required("auth_hash", &R::auth_hash),
                        j::required("code_or_recovery", &R::code_or_recovery),
                        j::required("name", &R::name));
}

// Body of POST /auth/passkeys/register/finish.
struct PasskeyRegisterFinishRequest {
    common::Uuid ceremony_id{};
    common::json::Value credential{};  // the WebAuthn credential JSON

    bool operator==(const PasskeyRegisterFinishRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyRegisterFinishRequest>) {
    namespace j = common::json;
    using R = PasskeyRegisterFinishRequest;
    return j::record<R>("PasskeyRegisterFinishRequest", j::required("ceremony_id", &R::ceremony_id),
                        j::required("credential", &R::credential));
}

// Body of PATCH /auth/passkeys/{id}.
struct PasskeyRenameRequest {
    std::string name{};

    bool operator==(const PasskeyRenameRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyRenameRequest>) {
    namespace j = common::json;
    return j::record<PasskeyRenameRequest>("PasskeyRenameRequest",
                                           j::required("name", &PasskeyRenameRequest::name));
}

// Body of DELETE /auth/passkeys/{id}.
struct PasskeyRevokeRequest {
    common::SecretString auth_hash{};
    common::SecretString code_or_recovery{};

    bool operator==(const PasskeyRevokeRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyRevokeRequest>) {
    namespace j = common::json;
    using R = PasskeyRevokeRequest;
    return j::record<R>("PasskeyRevokeRequest", j::required("auth_hash", &R::auth_hash),
                        j::required("code_or_recovery", &R::code_or_recovery));
}

// Body of POST /auth/2fa/passkey/available and /auth/2fa/passkey/start.
struct PasskeyPendingRequest {
    common::SecretString pending_token{};

    bool operator==(const PasskeyPendingRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyPendingRequest>) {
    namespace j = common::json;
    return j::record<PasskeyPendingRequest>(
        "PasskeyPendingRequest",
        j::required("pending_token", &PasskeyPendingRequest::pending_token));
}

// Body of POST /auth/2fa/passkey/verify; answered with a LoginResponse.
struct PasskeyVerifyRequest {
    common::Uuid ceremony_id{};
    common::json::Value credential{};
    std::string device_type = "desktop";
    common::SecretString pending_token{};

    bool operator==(const PasskeyVerifyRequest&) const = default;
};

constexpr auto json_record(std::type_identity<PasskeyVerifyRequest>) {
    namespace j = common::json;
    using R = PasskeyVerifyRequest;
    return j::record<R>("PasskeyVerifyRequest", j::required("ceremony_id", &R::ceremony_id),
                        j::required("credential", &R::credential),
                        j::required("device_type", &R::device_type),
                        j::required("pending_token", &R::pending_token));
}

}  // namespace corvane::sync_protocol
