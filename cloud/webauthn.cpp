/*
 * Verifies WebAuthn registrations and assertions, using a bounded CBOR reader and a COSE key
 * importer built on OpenSSL. Both ceremonies start alike: the credential's envelope, then the
 * client data, whose hash is kept, then the head of the authenticator data. A registration goes on
 * to extract the credential id and public key for storage; an assertion rebuilds the signed
 * message and verifies it with the stored key. The first failed check ends the call with a
 * `Refusal`. No state is kept between calls, so the caller supplies the challenge, the stored key
 * and the stored counter, and saves the new counter afterwards.
 */
#include "cloud/webauthn.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/encoding.hpp"
#include "common/json/json.hpp"
#include "crypto/hash.hpp"

namespace corvane::cloud::webauthn {

namespace {

using common::json::Value;
using Bytes = std::vector<std::uint8_t>;

template <class T>
using Result = std::expected<T, Refusal>;

// Authenticator data flags.
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedData = 0x40;
constexpr std::uint8_t kExtensionData = 0x80;

constexpr std::size_t kRpIdHashBytes = 32;
// 32 bytes of hash, 1 of flags and 4 of counter: 37 bytes, after which attested data or extensions
// begin.
constexpr std::size_t kFixedAuthDataBytes = kRpIdHashBytes + 1 + 4;
// The authenticator's model identifier; it is stepped over, not examined.
constexpr std::size_t kAaguidBytes = 16;
constexpr std::size_t kMaxAttestationObjectBytes = 16384;
constexpr std::size_t kMaxTransports = 8;
constexpr std::size_t kMaxTransportBytes = 32;
// CBOR nesting of what an authenticator writes: the attestation object holds a map
// that holds byte strings; extensions rarely nest deeper.
constexpr int kMaxCborDepth = 8;

std::unexpected<Refusal> refuse(Refusal refusal) { return std::unexpected(refusal); }

// ---- CBOR: the definite-length subset CTAP writes (no tags, floats or
// indefinite lengths, which no authenticator answer needs).

struct Cbor;
using CborMap = std::vector<std::pair<Cbor, Cbor>>;
// One decoded item, owning its data. Byte strings and texts stay distinct types, and a map keeps
// its pairs in wire order, duplicates included, so that `unique_keys` can still see them.
struct Cbor {
    std::variant<std::int64_t, Bytes, std::string, std::vector<Cbor>, CborMap, bool> value;
};

// Decodes items from the front of borrowed bytes, which must outlive the reader. Bytes after an
// item are no error here; a caller that expects none must compare `position()` with the size.
// `pos_` never exceeds the size of the data, which keeps the subtractions below from wrapping.
class CborReader {
public:
    explicit CborReader(std::span<const std::uint8_t> data) : data_(data) {}

    // The first byte holds the major type in its top three bits and the argument, or its width, in
    // the low five: 0xA3 is major type 5 with argument 3, a map of three pairs. Arrays and maps
    // recurse with a greater depth; depths 0 to 8 pass, which bounds the use of the stack.
    Result<Cbor> item(int depth = 0) {
        if (depth > kMaxCborDepth || pos_ >= data_.size()) return refuse(Refusal::Malformed);
        const std::uint8_t initial = data_[pos_++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        if (major == 7) {
            // Of the simple values only false (20) and true (21) are read; null and floats are
            // refused.
            if (info == 20 || info == 21) return Cbor{bool(info == 21)};
            return refuse(Refusal::Malformed);
        }
        auto argument = read_argument(info);
        if (!argument) return refuse(Refusal::Malformed);
        const std::uint64_t n = *argument;
        switch (major) {
            case 0:
                if (n > static_cast<std::uint64_t>(INT64_MAX)) return refuse(Refusal::Malformed);
                return Cbor{static_cast<std::int64_t>(n)};
            case 1:
                if (n > static_cast<std::uint64_t>(INT64_MAX)) return refuse(Refusal::Malformed);
                // A negative integer is stored as n and means -1 - n: the byte 0x26 carries 6 and
                // gives -7. The bound on n keeps this from overflowing, as INT64_MAX gives exactly
                // INT64_MIN.
                return Cbor{-1 - static_cast<std::int64_t>(n)};
            case 2:
            case 3: {
                // Compared with what is left instead of adding n to `pos_`, since that sum could
                // wrap for a huge n.
                if (n > data_.size() - pos_) return refuse(Refusal::Malformed);
                const auto bytes = data_.subspan(pos_, static_cast<std::size_t>(n));
                pos_ += bytes.size();
                if (major == 2) return Cbor{Bytes(bytes.begin(), bytes.end())};
                return Cbor{std::string(bytes.begin(), bytes.end())};
            }
            case 4:
            case 5: {
                // Every item takes at least one byte: a count beyond what is left is a lie.
                const std::uint64_t items = major == 5 ? n * 2 : n;
                // The first test guards the doubling above: a map count of 2^63 would wrap `items`
                // to 0 and pass the second test alone.
                if (n > data_.size() || items > data_.size() - pos_)
                    return refuse(Refusal::Malformed);
                if (major == 4) {
                    std::vector<Cbor> array;
                    for (std::uint64_t i = 0; i < n; ++i) {
                        auto element = item(depth + 1);
                        if (!element) return refuse(element.error());
                        array.push_back(std::move(*element));
                    }
                    return Cbor{std::move(array)};
                }
                CborMap map;
                for (std::uint64_t i = 0; i < n; ++i) {
                    auto key = item(depth + 1);
                    if (!key) return refuse(key.error());
                    auto value = item(depth + 1);
                    if (!value) return refuse(value.error());
                    map.emplace_back(std::move(*key), std::move(*value));
                }
                return Cbor{std::move(map)};
            }
            // Only major type 6, a tag, gets here.
            default:
                return refuse(Refusal::Malformed);
        }
    }

    std::size_t position() const noexcept { return pos_; }

private:
    // Values below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 bytes, most
    // significant first. The bytes 0x59 0x01 0x02 have info 25 and so the argument 258. 28 to 31,
    // which include the indefinite lengths, give none.
    std::optional<std::uint64_t> read_argument(std::uint8_t info) {
        if (info < 24) return info;
        const std::size_t size = info == 24   ? 1
                                 : info == 25 ? 2
                                 : info == 26 ? 4
                                 : info == 27 ? 8
                                              : 0;
        if (size == 0 || size > data_.size() - pos_) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value = value << 8 | data_[pos_++];
        return value;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Map keys are integers or texts in what is read here.
using CborKey = std::variant<std::int64_t, std::string>;

// None for a key that is neither an integer nor a text.
std::optional<CborKey> key_of(const Cbor& item) {
    if (const auto* n = std::get_if<std::int64_t>(&item.value)) return CborKey{*n};
    if (const auto* t = std::get_if<std::string>(&item.value)) return CborKey{*t};
    return std::nullopt;
}

// Returns a pointer into `map`, or null. The comparison covers the kind of key too, so the integer
// 1 and the text "1" differ, and a key of another kind matches nothing.
const Cbor* find(const CborMap& map, const CborKey& key) {
    for (const auto& [k, v] : map)
        if (key_of(k) == key) return &v;
    return nullptr;
}

// Keys of a map must be unique integers or texts, or two readers could see two
// different keys.
bool unique_keys(const CborMap& map) {
    // A key of another kind is caught when the outer loop reaches it; in the inner loop its empty
    // optional simply equals no valid key.
    for (std::size_t i = 0; i < map.size(); ++i) {
        const auto key = key_of(map[i].first);
        if (!key) return false;
        for (std::size_t j = i + 1; j < map.size(); ++j)
            if (key_of(map[j].first) == key) return false;
    }
    return true;
}

// ---- COSE keys.

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The algorithm stays with the key because `verify_signature` chooses the digest by it.
struct CoseKey {
    std::int64_t algorithm = 0;
    Pkey key;
};

// Null when the member is absent, is not a byte string or has another length, so callers can rely
// on exactly `size` bytes. The pointer is into `map`.
const Bytes* bytes_member(const CborMap& map, std::int64_t key, std::size_t size) {
    const Cbor* found = find(map, CborKey{key});
    const Bytes* bytes = found ? std::get_if<Bytes>(&found->value) : nullptr;
    return bytes && bytes->size() == size ? bytes : nullptr;
}

std::optional<std::int64_t> int_member(const CborMap& map, std::int64_t key) {
    const Cbor* found = find(map, CborKey{key});
    const auto* value = found ? std::get_if<std::int64_t>(&found->value) : nullptr;
    return value ? std::optional(*value) : std::nullopt;
}

// Builds the uncompressed form of the point, 0x04 followed by x and y, which is 65 bytes for two
// 32-byte coordinates. Null on any failure.
Pkey p256_key(const Bytes& x, const Bytes& y) {
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    char group[] = "prime256v1";
    // The parameters only point at `group` and `point`, so both must live until the import is
    // done. A length of 0 makes OpenSSL measure the group name itself.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
            1)
        return nullptr;
    Pkey key(raw);
    // The import takes the point as given; a point off the curve would make every
    // later check meaningless.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// A COSE key (RFC 9053) of one of the two accepted kinds, read from the front of
// `data`; `used` is set to its length.
Result<CoseKey> read_cose_key(std::span<const std::uint8_t> data, std::size_t* used = nullptr) {
    CborReader reader(data);
    auto item = reader.item();
    if (!item) return refuse(Refusal::Malformed);
    // Set as soon as the CBOR is decoded, even if the key is then refused. Bytes after the key are
    // left to the caller, as extensions may follow it in a registration.
    if (used != nullptr) *used = reader.position();
    const auto* map = std::get_if<CborMap>(&item->value);
    if (map == nullptr || !unique_keys(*map)) return refuse(Refusal::Malformed);
    // COSE labels: 1 is the key type, 3 the algorithm, -1 the curve, -2 and -3 the coordinates.
    const auto kty = int_member(*map, 1);
    const auto alg = int_member(*map, 3);
    const auto crv = int_member(*map, -1);
    // Key type 2 with curve 1 is an elliptic curve key on P-256. All three must agree; an absent
    // member is an empty optional, equals no number and so ends in UnsupportedKey.
    if (kty == 2 && alg == kEs256 && crv == 1) {
        const Bytes* x = bytes_member(*map, -2, 32);
        const Bytes* y = bytes_member(*map, -3, 32);
        if (!x || !y) return refuse(Refusal::UnsupportedKey);
        Pkey key = p256_key(*x, *y);
        if (!key) return refuse(Refusal::UnsupportedKey);
        return CoseKey{.algorithm = kEs256, .key = std::move(key)};
    }
    // Key type 1 with curve 6 is Ed25519, whose public key is the single 32-byte string x.
    if (kty == 1 && alg == kEdDsa && crv == 6) {
        const Bytes* x = bytes_member(*map, -2, 32);
        if (!x) return refuse(Refusal::UnsupportedKey);
        Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
        if (!key) return refuse(Refusal::UnsupportedKey);
        return CoseKey{.algorithm = kEdDsa, .key = std::move(key)};
    }
    return refuse(Refusal::UnsupportedKey);
}

bool verify_signature(const CoseKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    // EdDSA hashes internally and takes no digest; ES256 is ECDSA over SHA-256 with
    // the signature in DER.
    const EVP_MD* md = key.algorithm == kEs256 ? EVP_sha256() : nullptr;
    // The one-shot call is needed because OpenSSL's Ed25519 does not support feeding the message
    // in pieces. Only 1 means a valid signature; 0 and negative results both count as failure.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// ---- The credential JSON.

const Value& member(const Value& value, std::string_view key) {
    // Stands in for an absent member or a non-object, so callers can test the kind of the result
    // at once. It is static because a reference to it is returned.
    static const Value null;
    if (!value.is_object()) return null;
    const auto it = value.find(key);
    return it == value.end() ? null : *it;
}

// An unpadded base64url string of 1 to `max` bytes.
Result<Bytes> b64url(const Value& value, std::size_t max) {
    if (!value.is_string()) return refuse(Refusal::Malformed);
    const auto& text = value.get_ref<const std::string&>();
    // A cheap bound before anything is decoded, rounded up to whole groups of four: a `max` of 64
    // allows 88 characters. Those could hold 66 bytes, so the exact size is tested again after
    // decoding.
    if (text.size() > (max + 2) / 3 * 4) return refuse(Refusal::Malformed);
    auto decoded = common::base64url_decode(text);
    if (!decoded || decoded->empty() || decoded->size() > max) return refuse(Refusal::Malformed);
    return std::move(*decoded);
}

// The outer shape shared by both ceremonies: "type" "public-key", "id" and "rawId"
// naming the same credential, and a "response" object.
Result<Bytes> outer_id(const Value& credential) {
    const Value& type = member(credential, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "public-key")
        return refuse(Refusal::Malformed);
    auto id = b64url(member(credential, "id"), kMaxCredentialIdBytes);
    auto raw = b64url(member(credential, "rawId"), kMaxCredentialIdBytes);
    // The two ids are compared as decoded bytes. Testing "response" here lets both ceremonies
    // fetch it without a check of their own.
    if (!id || !raw || *id != *raw || !member(credential, "response").is_object())
        return refuse(Refusal::Malformed);
    return std::move(*id);
}

// Checks the client data and gives its SHA-256, which the authenticator signed.
Result<crypto::Sha256::Digest> check_client_data(const Value& response, std::string_view type,
                                                 std::span<const std::uint8_t> challenge,
                                                 const RelyingParty& rp) {
    auto raw = b64url(member(response, "clientDataJSON"), kMaxClientDataBytes);
    if (!raw) return refuse(raw.error());
    auto parsed = common::json::parse(
        std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    if (!parsed || !parsed->is_object()) return refuse(Refusal::Malformed);
    const Value& got_type = member(*parsed, "type");
    if (!got_type.is_string()) return refuse(Refusal::Malformed);
    // Keeps client data made for a registration from serving as an assertion, and the reverse.
    if (got_type.get_ref<const std::string&>() != type) return refuse(Refusal::WrongCeremony);
    auto got_challenge = b64url(member(*parsed, "challenge"), 1024);
    if (!got_challenge) return refuse(Refusal::Malformed);
    // The sizes must agree first, since the comparison reads `challenge.size()` bytes from both
    // sides. An empty `challenge` matches nothing, because `b64url` refuses an empty value.
    if (got_challenge->size() != challenge.size() ||
        CRYPTO_memcmp(got_challenge->data(), challenge.data(), challenge.size()) != 0)
        return refuse(Refusal::WrongCeremony);
    const Value& origin = member(*parsed, "origin");
    if (!origin.is_string()) return refuse(Refusal::Malformed);
    bool known = false;
    // Origins must match as whole strings, so another scheme or port, or a trailing slash, makes a
    // different origin. An empty list refuses everyone.
    for (const auto& allowed : rp.origins)
        known = known || origin.get_ref<const std::string&>() == allowed;
    if (!known) return refuse(Refusal::WrongOrigin);
    const Value& cross = member(*parsed, "crossOrigin");
    // Absent, null and false pass; true or a value of any other type is refused.
    if (!cross.is_null() && !(cross.is_boolean() && !cross.get<bool>()))
        return refuse(Refusal::WrongOrigin);
    crypto::Sha256 hash;
    // Hashes the bytes as received, not the parsed JSON: writing the JSON out again could change
    // spacing or order and so break the signature.
    hash.update(*raw);
    return hash.finish();
}

struct AuthData {
    std::uint8_t flags = 0;
    std::uint32_t sign_count = 0;
    std::size_t attested_at = kFixedAuthDataBytes;  // where the attested data starts
};

// The fixed head: the relying party's hash, the flags (present and verified) and the
// counter.
Result<AuthData> check_auth_data_head(std::span<const std::uint8_t> data, const RelyingParty& rp) {
    // Makes the fixed offsets used below valid.
    if (data.size() < kFixedAuthDataBytes) return refuse(Refusal::Malformed);
    crypto::Sha256 hash;
    hash.update(std::span(reinterpret_cast<const std::uint8_t*>(rp.id.data()), rp.id.size()));
    const auto expected = hash.finish();
    if (CRYPTO_memcmp(data.data(), expected.data(), expected.size()) != 0)
        return refuse(Refusal::WrongRelyingParty);
    AuthData head;
    head.flags = data[kRpIdHashBytes];
    // Both bits are required: flags of 0x45 pass, while 0x41 has only the presence bit and is
    // refused.
    if ((head.flags & (kUserPresent | kUserVerified)) != (kUserPresent | kUserVerified))
        return refuse(Refusal::UserNotVerified);
    // The counter is stored most significant byte first: 00 00 01 02 gives 258.
    for (std::size_t i = 0; i < 4; ++i)
        head.sign_count = head.sign_count << 8 | data[kRpIdHashBytes + 1 + i];
    return head;
}

// The extensions at `at`, if flagged, must be one CBOR map that ends the data.
bool tail_is_extensions(std::span<const std::uint8_t> data, std::size_t at, std::uint8_t flags) {
    // Without the flag nothing may follow, so leftover bytes are refused rather than ignored.
    if ((flags & kExtensionData) == 0) return at == data.size();
    // Extensions flagged but absent; this also keeps the subspan within the data.
    if (at >= data.size()) return false;
    CborReader reader(data.subspan(at));
    auto item = reader.item();
    // The map's content is not interpreted; only its kind and its exact end matter.
    return item && std::holds_alternative<CborMap>(item->value) &&
           at + reader.position() == data.size();
}

}  // namespace

std::string_view describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::Malformed:
            return "malformed credential";
        case Refusal::WrongCeremony:
            return "client data of another ceremony";
        case Refusal::WrongOrigin:
            return "origin not served";
        case Refusal::WrongRelyingParty:
            return "authenticator data for another relying party";
        case Refusal::UserNotVerified:
            return "user not present and verified";
        case Refusal::AttestationPresent:
            return "attestation other than none";
        case Refusal::UnsupportedKey:
            return "unsupported public key";
        case Refusal::BadSignature:
            return "bad signature";
        case Refusal::CounterWentBack:
            return "signature counter did not advance";
    }
    // Reached only by a value that matches no enumerator. With no default in the switch, compilers
    // can warn when a new one is left out.
    return "refused";
}

// Runs from the outside in: JSON envelope, client data, CBOR attestation object, authenticator
// data, then the key inside it. Each layer is bounded and checked before the next is opened. With
// the format "none" there is no attestation signature to verify.
std::expected<NewCredential, Refusal> verify_registration(const Value& credential,
                                                          std::span<const std::uint8_t> challenge,
                                                          const RelyingParty& rp) {
    auto id = outer_id(credential);
    if (!id) return refuse(id.error());
    const Value& response = member(credential, "response");
    auto client_hash = check_client_data(response, "webauthn.create", challenge, rp);
    if (!client_hash) return refuse(client_hash.error());

    auto object_bytes = b64url(member(response, "attestationObject"), kMaxAttestationObjectBytes);
    if (!object_bytes) return refuse(object_bytes.error());
    CborReader reader(*object_bytes);
    auto object = reader.item();
    // The reader tolerates trailing bytes, so the object must be seen to fill its input here.
    if (!object || reader.position() != object_bytes->size()) return refuse(Refusal::Malformed);
    const auto* map = std::get_if<CborMap>(&object->value);
    if (map == nullptr || !unique_keys(*map)) return refuse(Refusal::Malformed);
    const Cbor* fmt = find(*map, CborKey{std::string("fmt")});
    const Cbor* statement = find(*map, CborKey{std::string("attStmt")});
    const Cbor* auth = find(*map, CborKey{std::string("authData")});
    const auto* fmt_text = fmt ? std::get_if<std::string>(&fmt->value) : nullptr;
    const auto* statement_map = statement ? std::get_if<CborMap>(&statement->value) : nullptr;
    const auto* data = auth ? std::get_if<Bytes>(&auth->value) : nullptr;
    if (!fmt_text || !statement_map || !data || data->size() > kMaxAuthenticatorDataBytes)
        return refuse(Refusal::Malformed);
    // The format "none" goes with an empty statement; a filled one contradicts it.
    if (*fmt_text != "none" || !statement_map->empty()) return refuse(Refusal::AttestationPresent);

    auto head = check_auth_data_head(*data, rp);
    if (!head) return refuse(head.error());
    // The new id and key exist only in the attested data, so a registration without it is useless.
    if ((head->flags & kAttestedData) == 0) return refuse(Refusal::Malformed);
    // The attested data is the 16-byte model identifier, a 2-byte id length, the id and the key.
    // The length therefore sits at offset 53 and the id starts at 55; with a length of 32 the key
    // starts at 87.
    std::size_t at = kFixedAuthDataBytes + kAaguidBytes;
    if (data->size() < at + 2) return refuse(Refusal::Malformed);
    const std::size_t id_size = static_cast<std::size_t>((*data)[at]) << 8 | (*data)[at + 1];
    at += 2;
    // The size check above guarantees that `at` is within the data, so the subtraction cannot
    // wrap.
    if (id_size == 0 || id_size > kMaxCredentialIdBytes || id_size > data->size() - at)
        return refuse(Refusal::Malformed);
    const Bytes attested_id(data->begin() + static_cast<std::ptrdiff_t>(at),
                            data->begin() + static_cast<std::ptrdiff_t>(at + id_size));
    // The envelope's id is the client's word; it must be the one the authenticator wrote next to
    // the key.
    if (attested_id != *id) return refuse(Refusal::Malformed);
    at += id_size;
    std::size_t key_size = 0;
    // The key has no length field: its end is known only once it is decoded, so the reader gets
    // everything up to the end of the data.
    const auto key_bytes = std::span(*data).subspan(at);
    auto key = read_cose_key(key_bytes, &key_size);
    if (!key) return refuse(key.error());
    if (!tail_is_extensions(*data, at + key_size, head->flags)) return refuse(Refusal::Malformed);

    // The key is kept as its original COSE bytes, because `verify_assertion` decodes that form
    // again. `id` is moved from here and must not be used afterwards.
    NewCredential made{
        .id = std::move(*id),
        .public_key =
            Bytes(key_bytes.begin(), key_bytes.begin() + static_cast<std::ptrdiff_t>(key_size)),
        .algorithm = key->algorithm,
        .sign_count = head->sign_count,
        .transports = {}};
    // Transports are hints for later ceremonies; unknown shapes are dropped, not refused.
    const Value& transports = member(response, "transports");
    // At most 8 hints of 1 to 32 bytes each are kept, which bounds what a client can cause to be
    // stored.
    if (transports.is_array()) {
        for (const Value& t : transports) {
            if (made.transports.size() >= kMaxTransports) break;
            if (t.is_string() && !t.get_ref<const std::string&>().empty() &&
                t.get_ref<const std::string&>().size() <= kMaxTransportBytes)
                made.transports.push_back(t.get<std::string>());
        }
    }
    return made;
}

// Checks the envelope alone; the id is a mere claim until `verify_assertion` succeeds with the key
// stored under it.
std::expected<std::vector<std::uint8_t>, Refusal> credential_id(const Value& credential) {
    return outer_id(credential);
}

// `public_key` must be the bytes stored for the id that `credential_id` gives: the id is checked
// for form here but not matched with the key. After success the caller must store the returned
// counter, or the next comparison runs against an old one.
std::expected<VerifiedAssertion, Refusal> verify_assertion(
    const Value& credential, std::span<const std::uint8_t> challenge, const RelyingParty& rp,
    std::span<const std::uint8_t> public_key, std::uint32_t stored_count,
    std::span<const std::uint8_t> user_handle) {
    auto id = outer_id(credential);
    if (!id) return refuse(id.error());
    const Value& response = member(credential, "response");
    auto client_hash = check_client_data(response, "webauthn.get", challenge, rp);
    if (!client_hash) return refuse(client_hash.error());
    auto data = b64url(member(response, "authenticatorData"), kMaxAuthenticatorDataBytes);
    auto signature = b64url(member(response, "signature"), kMaxSignatureBytes);
    if (!data || !signature) return refuse(Refusal::Malformed);
    const Value& handle = member(response, "userHandle");
    // An absent or null handle passes, since an authenticator may omit it.
    if (!handle.is_null()) {
        auto given = b64url(handle, 64);
        if (!given) return refuse(Refusal::Malformed);
        // The form with both end iterators compares the lengths as well, so a mere prefix does not
        // match.
        if (!std::equal(given->begin(), given->end(), user_handle.begin(), user_handle.end()))
            return refuse(Refusal::Malformed);
    }
    auto head = check_auth_data_head(*data, rp);
    if (!head) return refuse(head.error());
    // An assertion carries no new credential.
    if ((head->flags & kAttestedData) != 0 ||
        !tail_is_extensions(*data, kFixedAuthDataBytes, head->flags))
        return refuse(Refusal::Malformed);
    auto key = read_cose_key(public_key);
    if (!key) return refuse(key.error());
    // The authenticator signs its data followed by the 32-byte hash of the client data, in this
    // order. `data` is spent after the move; `head` holds copies and stays valid.
    Bytes message = std::move(*data);
    message.insert(message.end(), client_hash->begin(), client_hash->end());
    if (!verify_signature(*key, message, *signature)) return refuse(Refusal::BadSignature);
    // A key that keeps a counter must show a larger one each time: a smaller or equal
    // one means a copy of the key is in use elsewhere.
    if ((stored_count != 0 || head->sign_count != 0) && head->sign_count <= stored_count)
        return refuse(Refusal::CounterWentBack);
    return VerifiedAssertion{.sign_count = head->sign_count};
}

}  // namespace corvane::cloud::webauthn
