// Memory that holds keys, passwords and plaintext: every byte of it is overwritten
// with zeros before it goes back to the allocator, spare capacity included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_buffer.hpp"

namespace corvane::common {

// Zeroes memory in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// Allocator that wipes each block before freeing it, so a container that grows or
// shrinks never leaves an old copy of a secret behind.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n >= kLargeBufferBytes / sizeof(T)) {
            return static_cast<T*>(allocate_large(n * sizeof(T)));
        }
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n >= kLargeBufferBytes / sizeof(T)) return release_large(p, n * sizeof(T));
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using SecretVector = std::vector<T, WipingAllocator<T>>;

// A byte buffer for keys and plaintext.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept = default;
    ~SecretBytes() = default;  // the allocator wipes

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    void resize(std::size_t size) { bytes_.resize(size, 0); }
    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void clear() noexcept;  // wipes, then empties
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    operator std::span<const std::uint8_t>() const noexcept { return bytes_; }
    // Constant-time comparison.
    bool operator==(const SecretBytes& other) const noexcept;

private:
    SecretVector<std::uint8_t> bytes_;
};

// A text for passwords, names and notes. The destructor also wipes the small-string
// buffer inside the object, which the allocator never sees.
class SecretString {
public:
    using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    SecretString() = default;
    SecretString(std::string_view text) : text_(text) {}  // NOLINT: implicit by design
    SecretString(const char* text) : text_(text) {}       // NOLINT
    SecretString(const SecretString&) = default;
    SecretString& operator=(const SecretString&);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    const char* data() const noexcept { return text_.data(); }
    char* data() noexcept { return text_.data(); }
    std::size_t size() const noexcept { return text_.size(); }
    std::size_t capacity() const noexcept { return text_.capacity(); }
    bool empty() const noexcept { return text_.empty(); }
    std::string_view view() const noexcept { return text_; }
    operator std::string_view() const noexcept { return text_; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
    }
    void append(std::string_view text) { text_.append(text); }
    void push_back(char c) { text_.push_back(c); }
    void reserve(std::size_t n) { text_.reserve(n); }
    void clear() noexcept;  // wipes the whole capacity, then empties
    Storage& storage() noexcept { return text_; }
    const Storage& storage() const noexcept { return text_; }
    bool operator==(const SecretString& other) const noexcept { return text_ == other.text_; }
    bool operator==(std::string_view other) const noexcept { return view() == other; }

private:
    Storage text_;
};

}  // namespace corvane::common
