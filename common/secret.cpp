#include "common/secret.hpp"

#include <sodium.h>

namespace corvane::common {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        sodium_memzero(data, size);
    }
}

void SecretBytes::clear() noexcept {
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const noexcept {
    // Lengths of keys and plaintexts are not secret; only their contents are.
    if (bytes_.size() != other.bytes_.size()) {
        return false;
    }
    if (bytes_.empty()) {
        return true;
    }
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

namespace {

// Leaves `text` empty with no secret byte anywhere in the object. A heap buffer goes
// back through the wiping allocator; the small-string buffer inside the object is
// wiped whole, because a string that grew out of it leaves older characters behind
// that the used length no longer covers.
void wipe_storage(SecretString::Storage& text) noexcept {
    secure_wipe(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
    secure_wipe(text.data(), text.capacity());
}

}  // namespace

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe_storage(text_);
        text_ = other.text_;
    }
    return *this;
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    // A short text is copied out of the other object's inline buffer, not stolen.
    wipe_storage(other.text_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        // The move may hand our old buffer to `other`, so both sides are wiped.
        wipe_storage(text_);
        text_ = std::move(other.text_);
        wipe_storage(other.text_);
    }
    return *this;
}

SecretString::~SecretString() { wipe_storage(text_); }

void SecretString::clear() noexcept {
    secure_wipe(text_.data(), text_.capacity());
    text_.clear();
}

}  // namespace corvane::common
