// The JSON form of every key type (Key32 and the types derived from it): an array
// of 32 integers 0 to 255, the form of every fixed 32-byte value. Include it in
// the source file that compiles the codecs of a record holding a key.
#pragma once

#include <concepts>
#include <span>

#include "common/json/codec.hpp"
#include "crypto/key32.hpp"

namespace corvane::common::json {

// Read straight into the key, which a failed read leaves all zeros; written only
// into the writer's wiping buffer and converted only into the wiping tree (a
// record holding a key is refused by write() and to_value()).
template <class K>
requires std::derived_from<K, crypto::Key32>
struct Codec<K> {
    static constexpr bool kHoldsSecret = true;
    static Status read(TextReader& r, K& out) {
        return checked(bytes::read_fixed(r, span(out)), out);
    }
    template <GenericValue V>
    static Status read(const V& v, K& out) {
        return checked(bytes::read_fixed(v, span(out)), out);
    }
    static void write(Writer& w, const K& key) { bytes::write(w, span(key)); }
    template <SecretTarget V>
    static V to_value(const K& key) {
        return bytes::to_value<V>(span(key));
    }

private:
    static std::span<std::uint8_t> span(K& key) { return {key.data(), crypto::Key32::kSize}; }
    static std::span<const std::uint8_t> span(const K& key) {
        return {key.data(), crypto::Key32::kSize};
    }
    static Status checked(Status read, K& out) {
        if (!read) out.wipe();
        return read;
    }
};

}  // namespace corvane::common::json
