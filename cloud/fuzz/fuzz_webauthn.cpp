// Outside input to the passkey checks: what a client sends as a credential. The
// first byte picks where the rest goes: the COSE key behind a valid authenticator
// data head (an assertion), the attested credential data of a registration, a
// whole attestation object, or the client data JSON. Nothing may crash, and no
// input is accepted: none is signed by a key the harness holds.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/webauthn.hpp"
#include "common/encoding.hpp"
#include "common/json/json.hpp"

namespace {

namespace webauthn = corvane::cloud::webauthn;
using Bytes = std::vector<std::uint8_t>;
using Json = corvane::common::json::Value;

constexpr const char* kRp = "corvane.test";
const Bytes kChallenge(32, 0x5A);
const Bytes kId(16, 0x11);

std::string b64(const Bytes& bytes) { return corvane::common::base64url_encode(bytes); }

Bytes head(std::uint8_t flags) {
    Bytes out(32);
    SHA256(reinterpret_cast<const unsigned char*>(kRp), std::char_traits<char>::length(kRp),
           out.data());
    out.push_back(flags);
    out.insert(out.end(), {0, 0, 0, 1});
    return out;
}

Bytes client_data(const char* type) {
    const std::string text = corvane::common::json::dump(
        Json{{"type", type}, {"challenge", b64(kChallenge)}, {"origin", "https://corvane.test"}});
    return Bytes(text.begin(), text.end());
}

void append_text(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(0x60 | text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// {"fmt": "none", "attStmt": {}, "authData": data}
Bytes attestation_object(const Bytes& data) {
    Bytes out{0xA3};
    append_text(out, "fmt");
    append_text(out, "none");
    append_text(out, "attStmt");
    out.push_back(0xA0);
    append_text(out, "authData");
    out.push_back(0x59);
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Json credential(Json response) {
    return Json{{"id", b64(kId)},
                {"rawId", b64(kId)},
                {"response", std::move(response)},
                {"type", "public-key"}};
}

const webauthn::RelyingParty kParty{.id = kRp, .origins = {"https://corvane.test"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 8192) return 0;
    const Bytes payload(data + 1, data + size);
    switch (data[0] % 4) {
        case 0: {
            const Bytes auth = head(0x05);
            const Json made = credential(Json{{"authenticatorData", b64(auth)},
                                              {"clientDataJSON", b64(client_data("webauthn.get"))},
                                              {"signature", b64(Bytes(70, 1))},
                                              {"userHandle", nullptr}});
            if (webauthn::verify_assertion(made, kChallenge, kParty, payload, 0, {})) std::abort();
            break;
        }
        case 1: {
            Bytes auth = head(0x45);
            auth.insert(auth.end(), 16, 0);
            auth.push_back(0);
            auth.push_back(static_cast<std::uint8_t>(kId.size()));
            auth.insert(auth.end(), kId.begin(), kId.end());
            auth.insert(auth.end(), payload.begin(), payload.end());
            const Json made =
                credential(Json{{"attestationObject", b64(attestation_object(auth))},
                                {"clientDataJSON", b64(client_data("webauthn.create"))}});
            // A well-formed key is accepted here (registrations are not signed); it must then
            // read back as the key an assertion uses.
            if (auto registered = webauthn::verify_registration(made, kChallenge, kParty)) {
                const Json asserted =
                    credential(Json{{"authenticatorData", b64(head(0x05))},
                                    {"clientDataJSON", b64(client_data("webauthn.get"))},
                                    {"signature", b64(Bytes(70, 1))},
                                    {"userHandle", nullptr}});
                const auto checked = webauthn::verify_assertion(asserted, kChallenge, kParty,
                                                                registered->public_key, 0, {});
                if (checked || checked.error() != webauthn::Refusal::BadSignature) std::abort();
            }
            break;
        }
        case 2: {
            const Json made =
                credential(Json{{"attestationObject", b64(payload)},
                                {"clientDataJSON", b64(client_data("webauthn.create"))}});
            (void)webauthn::verify_registration(made, kChallenge, kParty);  // any refusal will do
            break;
        }
        default: {
            const Json made = credential(Json{{"authenticatorData", b64(head(0x05))},
                                              {"clientDataJSON", b64(payload)},
                                              {"signature", b64(Bytes(70, 1))},
                                              {"userHandle", nullptr}});
            if (webauthn::verify_assertion(made, kChallenge, kParty, Bytes{0xA0}, 0, {}))
                std::abort();
            break;
        }
    }
    return 0;
}
