// What a header needs to say that its types have JSON codecs without pulling in
// the JSON library: the generic value types by name, the codec template, and the
// declared codec, whose functions one source file compiles for a whole family of
// records:
//
//   // kdf_params.hpp, after the type, outside every namespace:
//   CORVANE_JSON_DECLARE_CODEC(corvane::crypto::KdfParams);
//   // kdf_params.cpp, after the type's field table (record.hpp):
//   CORVANE_JSON_DEFINE_CODEC(corvane::crypto::KdfParams);
//
// The definition compiles the reading and writing of text; it compiles the reading
// from and conversion into generic values as well where the source file includes
// value_codec.hpp.
//
// A type that holds a secret is declared with CORVANE_JSON_DECLARE_SECRET_CODEC;
// the definition refuses to compile when the declaration says otherwise.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "common/json/error.hpp"
#include "common/secret.hpp"

namespace corvane::common::json {

// The generic JSON value: a tree whose objects keep each key once, ordered by
// the key's bytes, with integers kept as 64-bit integers and other numbers as
// doubles (value.hpp has its operations).
using Value = nlohmann::json;

// The same tree for values that hold secrets: every string, key and node sits in
// memory that is wiped before it is released, small strings included (each
// string object is itself such a node).
using SecretValue = nlohmann::basic_json<std::map, std::vector, SecretString::Storage, bool,
                                         std::int64_t, std::uint64_t, double, WipingAllocator>;

template <class V>
concept GenericValue = std::same_as<V, Value> || std::same_as<V, SecretValue>;

// A string value of either tree (the tree's library is needed where it is used).
template <GenericValue V>
V string_value(std::string_view text) {
    return V(typename V::string_t(text));
}

// A SecretValue or none, held by pointer so that a record header can hold one
// without the JSON library. Copies are deep; two are equal when both hold none
// or both hold equal JSON values.
class OptionalSecretValue {
public:
    OptionalSecretValue() noexcept;
    OptionalSecretValue(const SecretValue& value);  // NOLINT: implicit, as std::optional
    OptionalSecretValue(SecretValue&& value);       // NOLINT
    OptionalSecretValue(const OptionalSecretValue& other);
    OptionalSecretValue(OptionalSecretValue&& other) noexcept;
    OptionalSecretValue& operator=(const OptionalSecretValue& other);
    OptionalSecretValue& operator=(OptionalSecretValue&& other) noexcept;
    ~OptionalSecretValue();

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    // Only when has_value().
    const SecretValue& operator*() const noexcept { return *value_; }
    SecretValue& operator*() noexcept { return *value_; }
    const SecretValue* operator->() const noexcept { return value_.get(); }
    SecretValue* operator->() noexcept { return value_.get(); }
    // A null value, replacing what was held.
    SecretValue& emplace();
    void reset() noexcept;

    friend bool operator==(const OptionalSecretValue& a, const OptionalSecretValue& b) noexcept;

private:
    std::unique_ptr<SecretValue> value_;
};

class TextReader;
class Writer;

template <class T>
struct Codec;

// The codec of a record whose field table lives in one source file. The table's
// codec (record.hpp) supplies every function; other files only link to them.
template <class T, bool Secret>
struct DeclaredCodec {
    static constexpr bool kHoldsSecret = Secret;
    static Status read(TextReader& r, T& out);
    static Status read(const Value& v, T& out);
    static Status read(const SecretValue& v, T& out);
    static void write(Writer& w, const T& value);
    static Value to_plain_value(const T& value) requires(!Secret);
    static SecretValue to_secret_value(const T& value);

    template <class V>
    static V to_value(const T& value) {
        if constexpr (std::is_same_v<V, SecretValue>)
            return to_secret_value(value);
        else
            return to_plain_value(value);
    }
};

}  // namespace corvane::common::json

#define CORVANE_JSON_DECLARE_CODEC_AS(Type, holds_secret)              \
    template <>                                                        \
    struct corvane::common::json::Codec<Type>                          \
        : corvane::common::json::DeclaredCodec<Type, holds_secret> {}; \
    extern template struct corvane::common::json::DeclaredCodec<Type, holds_secret>

#define CORVANE_JSON_DECLARE_CODEC(Type) CORVANE_JSON_DECLARE_CODEC_AS(Type, false)
#define CORVANE_JSON_DECLARE_SECRET_CODEC(Type) CORVANE_JSON_DECLARE_CODEC_AS(Type, true)

#define CORVANE_JSON_DEFINE_CODEC(Type)                   \
    template struct corvane::common::json::DeclaredCodec< \
        Type, corvane::common::json::Codec<Type>::kHoldsSecret>
