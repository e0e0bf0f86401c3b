/*
 * Reads minisign public keys and signature files that arrive as Base64 text, and verifies them
 * with libsodium. Each file is decoded, split into lines and checked for its exact sizes before
 * bytes are taken from it at fixed offsets. verify_update_signature checks the data and the
 * trusted comment, verify_update_comment the comment alone; both use read_signature_file and then
 * check_comment, and return the comment only after that. The key comes from the build unless a
 * process-wide replacement is set.
 */
#include "desktop/services/update_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "common/encoding.hpp"
#include "crypto/sodium_init.hpp"

#ifndef CORVANE_UPDATE_PUBLIC_KEY
#error "CORVANE_UPDATE_PUBLIC_KEY is set by desktop/services/CMakeLists.txt"
#endif

namespace corvane::desktop {

namespace {

// Only this prefix of the line is checked. The text after it is not signed and is not handed on.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines, without their "\n" (or "\r\n"); a last line may lack its "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    // A final line break adds no empty line: "a\nb" and "a\nb\n" both give two lines, while
    // "a\nb\n\n" gives three and so fails the exact line counts below. The views point into
    // `text`, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The limit applies to the Base64 text and is tested before decoding, so oversized input is not
// decoded at all. Callers cannot tell too long from undecodable and report both as not Base64.
std::optional<std::string> decode_file(std::string_view base64_text, std::size_t limit) {
    if (base64_text.size() > limit) return std::nullopt;
    auto bytes = common::base64_decode(base64_text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Guards g_test_key, which may be set on one thread while another asks for the key.
std::mutex g_test_key_mutex;
std::optional<std::string> g_test_key;

}  // namespace

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text) {
    const auto file = decode_file(base64_text, kMaxUpdateKeyText);
    if (!file) return std::unexpected("the public key is not Base64");
    const auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected("the public key is not a minisign public-key file");
    const auto raw = common::base64_decode(lines[1]);
    // 42 bytes are two algorithm letters, eight of key id and 32 of Ed25519 key. The copies below
    // rely on this size.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("the public key is not an Ed25519 minisign key");
    UpdatePublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

namespace {

struct SignatureFile {
    std::vector<std::uint8_t> signature;  // 'E', 'd' or 'D', key id, the Ed25519 signature
    // Without its "trusted comment: " prefix, which is not among the signed bytes.
    std::string comment;
    // The second signature, made over the 64 signature bytes followed by the comment.
    std::vector<std::uint8_t> global;
};

// Checks form and key id only. Nothing in the result is proven until check_comment, or the check
// of the data, has passed.
std::expected<SignatureFile, std::string> read_signature_file(const UpdatePublicKey& key,
                                                              std::string_view signature_base64) {
    const auto file = decode_file(signature_base64, kMaxUpdateSignatureText);
    if (!file) return std::unexpected("the signature is not Base64");
    const auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected("the signature is not a minisign signature file");
    // 74 bytes are two letters, eight of key id and 64 of signature. "Ed" signs the data itself,
    // "ED" its hash.
    auto signature = common::base64_decode(lines[1]);
    if (!signature || signature->size() != 74 || (*signature)[0] != 'E' ||
        ((*signature)[1] != 'd' && (*signature)[1] != 'D'))
        return std::unexpected("the signature is not an Ed25519 minisign signature");
    // The id only tells which key was meant, which gives a clearer error than a failed
    // verification; it proves nothing by itself.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
        return std::unexpected("the signature was made with another key");
    // libsodium takes a bare pointer and reads 64 bytes from it, so the length has to be settled
    // here.
    auto global = common::base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected("the signature's trusted comment is not signed");
    return SignatureFile{.signature = std::move(*signature),
                         .comment = std::string(lines[2].substr(kTrusted.size())),
                         .global = std::move(*global)};
}

// The trusted comment is signed together with the signature itself.
std::expected<void, std::string> check_comment(const UpdatePublicKey& key,
                                               const SignatureFile& file) {
    // Skips the two letters and the eight bytes of key id; the size check in read_signature_file
    // leaves exactly 64 bytes after them. Because they are signed together with the comment, a
    // comment cannot be moved to another signature.
    const std::uint8_t* sig = file.signature.data() + 10;
    std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), file.comment.begin(), file.comment.end());
    if (crypto_sign_verify_detached(file.global.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment does not match");
    return {};
}

}  // namespace

std::expected<std::string, std::string> verify_update_signature(
    const UpdatePublicKey& key, std::string_view signature_base64,
    std::span<const std::uint8_t> data) {
    crypto::ensure_sodium_initialised();
    auto file = read_signature_file(key, signature_base64);
    if (!file) return std::unexpected(std::move(file.error()));
    const std::uint8_t* sig = file->signature.data() + 10;
    bool good = false;
    if (file->signature[1] == 'D') {
        // The hashed form signs the unkeyed 64-byte BLAKE2b digest. The length is part of that
        // hash, so a shorter digest would be a different value, not a prefix, and would not
        // verify.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        good = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key.key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(sig, data.data(), data.size(), key.key.data()) == 0;
    }
    if (!good) return std::unexpected("the signature does not match the file");
    // A match with the data says nothing about the comment, which has a signature of its own.
    if (auto comment = check_comment(key, *file); !comment)
        return std::unexpected(std::move(comment.error()));
    return std::move(file->comment);
}

// Proves that the key's holder signed this comment, not that any file matches: the first signature
// serves only as part of the signed bytes. Downloaded data still has to go through
// verify_update_signature.
std::expected<std::string, std::string> verify_update_comment(const UpdatePublicKey& key,
                                                              std::string_view signature_base64) {
    crypto::ensure_sodium_initialised();
    auto file = read_signature_file(key, signature_base64);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto comment = check_comment(key, *file); !comment)
        return std::unexpected(std::move(comment.error()));
    return std::move(file->comment);
}

std::optional<UpdatePublicKey> builtin_update_public_key() {
    std::string text = CORVANE_UPDATE_PUBLIC_KEY;
    {
        // The lock is held only while the text is copied; parsing works on the copy.
        std::lock_guard lock(g_test_key_mutex);
        if (g_test_key) text = *g_test_key;
    }
    if (text.empty()) return std::nullopt;
    auto key = parse_update_public_key(text);
    // A text that does not parse counts as no key and its error is dropped, so a critical manifest
    // then reads as recommended.
    if (!key) return std::nullopt;
    return *key;
}

// Applies to the whole process until it is called with none, which brings the compiled-in key
// back. The text is not checked here.
void set_update_public_key_for_testing(std::optional<std::string> base64_text) {
    std::lock_guard lock(g_test_key_mutex);
    g_test_key = std::move(base64_text);
}

}  // namespace corvane::desktop
