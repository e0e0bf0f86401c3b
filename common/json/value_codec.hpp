// The generic values in the JSON framework: their own codecs (a member kept as a
// value passed through unread), reading a type from a value parsed before,
// converting a type into a value, and the generic-value functions of declared
// codecs. Only the files that hold or build generic values include this; the rest of
// the framework never needs the JSON library.
#pragma once

#include <concepts>

#include "common/json/codec.hpp"
#include "common/json/error.hpp"
#include "common/json/json.hpp"
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace corvane::common::json {

// Any value, kept as a plain generic value (data passed through unread, such as
// options of the service).
template <>
struct Codec<Value> {
    static Status read(TextReader& r, Value& out) { return r.read_value(out); }
    static Status read(const Value& v, Value& out) {
        out = v;
        return {};
    }
    static Status read(const SecretValue& v, Value& out) {
        out = to_plain(v);
        return {};
    }
    static void write(Writer& w, const Value& value) { w.value(value); }
    template <GenericValue V>
    static V to_value(const Value& value) {
        if constexpr (std::same_as<V, Value>)
            return value;
        else
            return to_secret(value);
    }
};

// Any value that may hold secrets, kept in the wiping tree.
template <>
struct Codec<SecretValue> {
    static constexpr bool kHoldsSecret = true;
    static Status read(TextReader& r, SecretValue& out) { return r.read_value(out); }
    static Status read(const Value& v, SecretValue& out) {
        out = to_secret(v);
        return {};
    }
    static Status read(const SecretValue& v, SecretValue& out) {
        out = v;
        return {};
    }
    static void write(Writer& w, const SecretValue& value) { w.value(value); }
    template <SecretTarget V>
    static V to_value(const SecretValue& value) {
        return value;
    }
};

// The same rules over a value parsed before: no syntax or depth checks, no
// positions in errors.
template <class T, GenericValue V>
std::expected<T, Error> from_value(const V& value) {
    T out{};
    if (auto read = Codec<T>::read(value, out); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

// For types that hold no secret.
template <HoldsNoSecret T>
Value to_value(const T& value) {
    return Codec<T>::template to_value<Value>(value);
}

// For any type: every string of the value wipes itself.
template <class T>
SecretValue to_secret_value(const T& value) {
    return Codec<T>::template to_value<SecretValue>(value);
}

// The generic-value functions of a declared codec (declare.hpp): the source file that
// compiles a family's codecs (CORVANE_JSON_DEFINE_CODEC) includes this header when
// its records are also read from or converted into generic values; without it
// they are compiled for text alone.
template <class T, bool Secret>
Status DeclaredCodec<T, Secret>::read(const Value& v, T& out) {
    return RecordCodec<T>::read(v, out);
}
template <class T, bool Secret>
Status DeclaredCodec<T, Secret>::read(const SecretValue& v, T& out) {
    return RecordCodec<T>::read(v, out);
}
template <class T, bool Secret>
Value DeclaredCodec<T, Secret>::to_plain_value(const T& value) requires(!Secret) {
    return RecordCodec<T>::template to_value<Value>(value);
}
template <class T, bool Secret>
SecretValue DeclaredCodec<T, Secret>::to_secret_value(const T& value) {
    return RecordCodec<T>::template to_value<SecretValue>(value);
}

}  // namespace corvane::common::json
