/*
 * Moves an account's Secret Key between the keychain, the memory of one unlocked session and the
 * account flows. The free functions do the keychain work and turn its errors into text:
 * read_secret_key tells a missing item from a failing keychain, and load_secret_key folds both
 * into an empty optional. KeychainSecretKeys passes its calls on to them. Its find falls back on
 * HeldSecretKey, which its hold fills and whose mutex covers the key together with the address and
 * generation it belongs to.
 */
#include "desktop/state/secret_key_item.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace corvane::desktop {
namespace {

// The position of the first byte that breaks UTF-8, in the words of a decoder.
std::string utf8_fault(std::string_view text) {
    // The position moves only past complete characters, so it ends at the start of the broken
    // sequence, not inside it. For the bytes 41 C3 28 it goes to 1 and stays there, and the
    // message names index 1.
    std::size_t position = 0;
    while (position < text.size()) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII without
        // the cast.
        if (static_cast<unsigned char>(text[position]) < 0x80) {
            ++position;
            continue;
        }
        const auto scan = common::scan_utf8(text.data() + position, text.data() + text.size());
        if (scan.result != common::Utf8Scan::Result::Valid) break;
        position += scan.length;
    }
    return "invalid utf-8 sequence from index " + std::to_string(position);
}

}  // namespace

std::expected<StoredSecretKey, std::string> read_secret_key(os::Keychain& keychain,
                                                            std::string_view email) {
    auto stored = keychain.read(os::kKeychainService, email);
    // A failing keychain still yields a value, with the reason in keychain_failure; only
    // undecodable text makes the result an error.
    if (!stored) return StoredSecretKey{.key = std::nullopt, .keychain_failure = stored.error()};
    if (!*stored) return StoredSecretKey{};
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()),
                                (*stored)->size());
    if (!common::is_valid_utf8(text)) {
        return std::unexpected("Invalid UTF-8 in Keychain: " + utf8_fault(text));
    }
    return StoredSecretKey{.key = common::SecretString(text), .keychain_failure = std::nullopt};
}

std::expected<std::optional<common::SecretString>, std::string> load_secret_key(
    os::Keychain& keychain, std::string_view email) {
    auto read = read_secret_key(keychain, email);
    if (!read) return std::unexpected(std::move(read.error()));
    // The caller asks the user for the Secret Key whatever kept the keychain from answering.
    return std::move(read->key);
}

void HeldSecretKey::hold(std::string email, std::uint64_t session_generation,
                         common::SecretString key) {
    // One lock covers all three fields, so get never pairs a new key with the old address or
    // generation. A second hold replaces the first, whatever account that was for.
    std::lock_guard lock(mutex_);
    email_ = std::move(email);
    generation_ = session_generation;
    key_ = std::move(key);
}

std::optional<common::SecretString> HeldSecretKey::get(std::string_view email,
                                                       std::uint64_t session_generation) const {
    std::lock_guard lock(mutex_);
    // A key held in generation 3 is not given out for generation 4, even if nobody called clear in
    // between.
    if (!key_ || email != email_ || session_generation != generation_) return std::nullopt;
    return *key_;
}

void HeldSecretKey::clear() {
    std::lock_guard lock(mutex_);
    // The generation may keep its old value: get returns none while the key is empty.
    key_.reset();
    email_.clear();
}

std::expected<void, std::string> store_secret_key(os::Keychain& keychain, std::string_view email,
                                                  std::string_view secret_key_display) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(secret_key_display.data()),
                                 secret_key_display.size());
    if (auto written = keychain.write(os::kKeychainService, email, bytes, "Corvane Secret Key");
        !written) {
        return std::unexpected("Keychain store failed: " + written.error());
    }
    // The e-mail address stays out of the log: it names the account the item unlocks.
    common::log_info("SecretKey stored in Keychain");
    return {};
}

std::expected<void, std::string> delete_secret_key(os::Keychain& keychain, std::string_view email) {
    if (auto removed = keychain.remove(os::kKeychainService, email); !removed) {
        return std::unexpected("Keychain delete failed: " + removed.error());
    }
    return {};
}

std::expected<StoredSecretKey, std::string> KeychainSecretKeys::read(std::string_view email) const {
    return read_secret_key(*keychain_, email);
}

std::expected<std::optional<common::SecretString>, std::string> KeychainSecretKeys::find(
    std::string_view email, std::uint64_t session_generation) const {
    auto stored = load_secret_key(*keychain_, email);
    // An item that is not UTF-8 ends the search with its error; the held key is tried only when
    // the item is missing or the keychain failed.
    if (!stored || *stored) return stored;
    // Without a keychain to keep it, the key typed at this session's unlock.
    return held_->get(email, session_generation);
}

std::expected<void, std::string> KeychainSecretKeys::store(std::string_view email,
                                                           std::string_view display) {
    return store_secret_key(*keychain_, email, display);
}

void KeychainSecretKeys::hold(std::string_view email, std::uint64_t session_generation,
                              const common::SecretString& display) {
    held_->hold(std::string(email), session_generation, display);
}

std::expected<void, std::string> KeychainSecretKeys::remove(std::string_view email) {
    // A key held for the session stays, so find can still return it.
    return delete_secret_key(*keychain_, email);
}

}  // namespace corvane::desktop
