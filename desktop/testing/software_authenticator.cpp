/*
 * Plays a security key in memory: registrations and assertions are answered from a map of P-256
 * key pairs, and each outcome goes to the reply callback given at the start. A request runs from
 * start through answer to that callback, or waits in a queue until release or cancel takes it out.
 * One mutex covers the mode, queue, counters and credentials. Replies run after it is dropped, so
 * a callback may call back in. Flights refer back weakly, so the object has to be owned by a
 * shared_ptr for cancelling to have an effect.
 */
#include "desktop/testing/software_authenticator.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "desktop/services/cbor_writer.hpp"

namespace corvane::desktop::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits of the flags byte that follows the RP ID hash in authenticator data. An assertion combines
// the first two as 0x05; a registration adds the third for 0x45, which announces that credential
// data follows the counter.
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedCredential = 0x40;
// Bounds both waits, so a test whose ceremony never comes gets false instead of hanging.
constexpr auto kWaitBound = std::chrono::seconds(20);

// Deleters for unique_ptr, so OpenSSL objects are freed on the early returns too.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Most significant byte first, as authenticator data requires: 258 is appended as 00 00 01 02.
void append_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes rp_id_hash(const std::string& rp_id) {
    Bytes hash(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(rp_id.data()), rp_id.size(), hash.data());
    return hash;
}

}  // namespace

// A stored key pair with the relying party and user it was made for. The counter starts at 0, the
// value the registration reports, and answer raises it before signing, so the first assertion
// carries 1.
struct SoftwareAuthenticator::Credential {
    Bytes id;
    std::string rp_id;
    Bytes user_id;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::uint32_t counter = 0;

    // The uncompressed public point: a marker byte, then 32 bytes of x and 32 of y, 65 in all.
    // Failure gives an empty vector, which registration catches by checking the size.
    Bytes point() const {
        Bytes out(65);
        std::size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                            out.size(), &length) != 1) {
            return {};
        }
        out.resize(length);
        return out;
    }

    // ECDSA over the SHA-256 of the message, DER-encoded; an empty vector means that OpenSSL
    // failed.
    Bytes sign(const Bytes& message) const {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        // Without an output buffer, EVP_DigestSign only reports the largest size the signature can
        // take.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
            return {};
        }
        Bytes signature(length);
        if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) !=
            1) {
            return {};
        }
        // A DER signature varies in length with its two integers, so the buffer is cut to what the
        // second call really wrote.
        signature.resize(length);
        return signature;
    }
};

// The caller's handle on one ceremony. The weak pointer keeps a leftover handle from prolonging
// the authenticator's life; a cancel after its end does nothing.
class SoftwareAuthenticator::Flight final : public os::PasskeyFlight {
public:
    Flight(std::weak_ptr<SoftwareAuthenticator> owner, std::size_t id)
        : owner_(std::move(owner)), id_(id) {}
    void cancel() override {
        if (auto owner = owner_.lock()) owner->cancel(id_);
    }

private:
    std::weak_ptr<SoftwareAuthenticator> owner_;
    std::size_t id_;
};

// Defined here, where Credential is complete, because the map's unique_ptr needs the full type to
// destroy it.
SoftwareAuthenticator::SoftwareAuthenticator() = default;
SoftwareAuthenticator::~SoftwareAuthenticator() = default;

bool SoftwareAuthenticator::present() {
    std::lock_guard lock(mutex_);
    return present_;
}

// In Answer and Decline modes the reply runs inside this call, before the caller has received its
// flight; in Hold mode it is stored with the request.
std::unique_ptr<os::PasskeyFlight> SoftwareAuthenticator::start(
    os::PasskeyRequest request, std::function<void(os::PasskeyOutcome)> reply) {
    // Stays empty in Hold mode, which tells the code after the lock not to reply.
    std::optional<os::PasskeyOutcome> now;
    std::size_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++flights_;
        // Copied before the switch, since the Hold branch moves the request away.
        requests_.push_back(request);
        switch (mode_) {
            case Mode::Answer:
                now = answer(request);
                break;
            case Mode::Decline:
                now = os::PasskeyFailure::Declined;
                break;
            case Mode::Hold:
                held_.push_back({id, std::move(request), reply});
                break;
        }
    }
    changed_.notify_all();
    // The mutex is not recursive, so a callback that called requests() or start() under it would
    // deadlock.
    if (now) reply(std::move(*now));
    return std::make_unique<Flight>(weak_from_this(), id);
}

// Changes only what present() reports; start does not consult it.
void SoftwareAuthenticator::set_present(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

// Applies to later starts. Ceremonies already held stay held until release or cancel.
void SoftwareAuthenticator::set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

// The outcome is worked out now rather than at the start, so credentials created in the meantime
// count.
bool SoftwareAuthenticator::release() {
    std::optional<Held> held;
    std::optional<os::PasskeyOutcome> outcome;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        // Taken off the queue under the lock, so a cancel arriving later finds nothing and the
        // reply runs once.
        held = std::move(held_.front());
        held_.pop_front();
        outcome = answer(held->request);
    }
    held->reply(std::move(*outcome));
    return true;
}

std::vector<os::PasskeyRequest> SoftwareAuthenticator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SoftwareAuthenticator::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

// The count is a total since construction, and it is tested before sleeping, so a number already
// reached returns at once.
bool SoftwareAuthenticator::wait_for_starts(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return requests_.size() >= count; });
}

bool SoftwareAuthenticator::wait_for_cancels(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return cancels_ >= count; });
}

// Each call is counted, even when the ceremony was already answered; only one still held gets a
// reply.
void SoftwareAuthenticator::cancel(std::size_t flight) {
    std::optional<Held> held;
    {
        std::lock_guard lock(mutex_);
        ++cancels_;
        const auto it = std::ranges::find(held_, flight, &Held::flight);
        if (it != held_.end()) {
            held = std::move(*it);
            held_.erase(it);
        }
    }
    changed_.notify_all();
    if (held) held->reply(os::PasskeyFailure::Declined);
}

std::optional<std::vector<std::uint8_t>> SoftwareAuthenticator::public_key(
    std::span<const std::uint8_t> credential_id) const {
    std::lock_guard lock(mutex_);
    const auto it = credentials_.find(Bytes(credential_id.begin(), credential_id.end()));
    if (it == credentials_.end()) return std::nullopt;
    return it->second->point();
}

bool SoftwareAuthenticator::verify(std::span<const std::uint8_t> credential_id,
                                   std::span<const std::uint8_t> authenticator_data,
                                   std::span<const std::uint8_t> client_data_hash,
                                   std::span<const std::uint8_t> signature) const {
    std::lock_guard lock(mutex_);
    const auto it = credentials_.find(Bytes(credential_id.begin(), credential_id.end()));
    if (it == credentials_.end()) return false;
    Bytes message(authenticator_data.begin(), authenticator_data.end());
    message.insert(message.end(), client_data_hash.begin(), client_data_hash.end());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // hence the comparison with 1.
    return ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, it->second->key.get()) ==
               1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// Called with the mutex held.
os::PasskeyOutcome SoftwareAuthenticator::answer(const os::PasskeyRequest& request) {
    if (request.assertion) {
        for (const Bytes& id : request.credentials) {
            const auto it = credentials_.find(id);
            // The first listed credential that is known here and belongs to this relying party
            // answers; the others are passed over.
            if (it == credentials_.end() || it->second->rp_id != request.rp_id) continue;
            Credential& credential = *it->second;
            Bytes data = rp_id_hash(request.rp_id);
            data.push_back(kUserPresent | kUserVerified);
            append_u32(data, ++credential.counter);
            // A separate copy, because data is moved into the result while the signature is made
            // from message.
            Bytes message = data;
            message.insert(message.end(), request.client_data_hash.begin(),
                           request.client_data_hash.end());
            return os::PasskeyAssertion{.credential_id = credential.id,
                                        .authenticator_data = std::move(data),
                                        .signature = credential.sign(message),
                                        .user_handle = credential.user_id};
        }
        return os::PasskeyFailure::Unavailable;
    }
    // For a registration the list names credentials that must not exist yet. One held for another
    // relying party does not count.
    const bool duplicate = std::ranges::any_of(request.credentials, [&](const Bytes& id) {
        const auto it = credentials_.find(id);
        return it != credentials_.end() && it->second->rp_id == request.rp_id;
    });
    if (duplicate || !request.user) return os::PasskeyFailure::Unavailable;

    auto credential = std::make_unique<Credential>();
    credential->id.resize(16);
    credential->key.reset(EVP_EC_gen("P-256"));
    if (!credential->key || RAND_bytes(credential->id.data(), 16) != 1) {
        return os::PasskeyFailure::Unavailable;
    }
    credential->rp_id = request.rp_id;
    credential->user_id = request.user->id;
    const Bytes point = credential->point();
    // Guarantees that the slices for x (bytes 1 to 32) and y (33 to 64) below stay in range.
    if (point.size() != 65) return os::PasskeyFailure::Unavailable;

    passkey::CborWriter cose;
    // Five pairs, with keys in the order 1, 3, -1, -2, -3 that canonical CTAP2 encoding asks for.
    cose.map(5);
    cose.integer(1);  // kty: EC2
    cose.integer(2);
    cose.integer(3);  // alg: ES256
    cose.integer(-7);
    cose.integer(-1);  // crv: P-256
    cose.integer(1);
    cose.integer(-2);  // x
    cose.bytes(std::span(point).subspan(1, 32));
    cose.integer(-3);  // y
    cose.bytes(std::span(point).subspan(33, 32));

    // Hash 32, flags 1, counter 4, AAGUID 16, ID length 2 and ID 16 make 71 bytes before the
    // public key.
    Bytes data = rp_id_hash(request.rp_id);
    data.push_back(kUserPresent | kUserVerified | kAttestedCredential);
    append_u32(data, 0);
    data.insert(data.end(), 16, 0);  // no AAGUID
    // Big-endian length: 16 is written as 00 10.
    data.push_back(static_cast<std::uint8_t>(credential->id.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(credential->id.size()));
    data.insert(data.end(), credential->id.begin(), credential->id.end());
    data.insert(data.end(), cose.data().begin(), cose.data().end());

    os::PasskeyRegistration made{.credential_id = credential->id,
                                 .authenticator_data = std::move(data),
                                 .transports = {"usb"}};
    // Stored last, so a failed registration leaves the map unchanged. The result is filled
    // beforehand because credential is null afterwards.
    credentials_.emplace(credential->id, std::move(credential));
    return made;
}

}  // namespace corvane::desktop::testing
