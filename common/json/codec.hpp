// How each C++ type is read from JSON text, read from a generic value, written as
// text and converted into a generic value. Records (record.hpp) and enumerations
// (enumeration.hpp) get their codecs from a declarative table; the plain types
// used inside records have theirs here.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/declare.hpp"
#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::common::json {

// Each specialisation of Codec<T> (declare.hpp) provides:
//   static Status read(TextReader&, T& out);
//   static Status read(const V&, T& out);     for V = Value and SecretValue
//   static void write(Writer&, const T&);
//   template <GenericValue V> static V to_value(const T&);
// and, when a value of T holds a secret, `static constexpr bool kHoldsSecret =
// true`: its conversion then gives a SecretValue only, and write() and
// to_value() refuse it (and every record, list or optional holding it).

template <class C>
constexpr bool codec_holds_secret() {
    if constexpr (requires { C::kHoldsSecret; })
        return C::kHoldsSecret;
    else
        return false;
}

template <class T>
inline constexpr bool holds_secret = codec_holds_secret<Codec<T>>();

// The conversion that a codec of secrets offers.
template <class V>
concept SecretTarget = std::same_as<V, SecretValue>;

// The JSON type of a generic value.
Kind kind_of(const Value& value) noexcept;
Kind kind_of(const SecretValue& value) noexcept;
// A type error for a generic value (no position).
Error value_type_error(const Value& value, std::string_view expected);
Error value_type_error(const SecretValue& value, std::string_view expected);

template <>
struct Codec<bool> {
    static constexpr std::string_view kExpected = "a boolean";
    static Status read(TextReader& r, bool& out) {
        if (auto ok = r.expect(Kind::Boolean, kExpected); !ok) return ok;
        auto value = r.read_bool();
        if (!value) return std::unexpected(std::move(value.error()));
        out = *value;
        return {};
    }
    template <GenericValue V>
    static Status read(const V& v, bool& out) {
        if (!v.is_boolean()) return std::unexpected(value_type_error(v, kExpected));
        out = v.template get<bool>();
        return {};
    }
    static void write(Writer& w, bool value) { w.boolean(value); }
    template <GenericValue V>
    static V to_value(bool value) {
        return V(value);
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view kExpected = "a string";
    static Status read(TextReader& r, std::string& out) {
        if (auto ok = r.expect(Kind::String, kExpected); !ok) return ok;
        return r.read_string(out);
    }
    template <GenericValue V>
    static Status read(const V& v, std::string& out) {
        if (!v.is_string()) return std::unexpected(value_type_error(v, kExpected));
        out.assign(std::string_view(v.template get_ref<const typename V::string_t&>()));
        return {};
    }
    static void write(Writer& w, const std::string& value) { w.string(value); }
    template <GenericValue V>
    static V to_value(const std::string& value) {
        return string_value<V>(value);
    }
};

// Decoded straight into the wiping buffer; converted only into the wiping tree.
template <>
struct Codec<SecretString> {
    static constexpr bool kHoldsSecret = true;
    static constexpr std::string_view kExpected = "a string";
    static Status read(TextReader& r, SecretString& out) {
        if (auto ok = r.expect(Kind::String, kExpected); !ok) return ok;
        return r.read_string(out.storage());
    }
    template <GenericValue V>
    static Status read(const V& v, SecretString& out) {
        if (!v.is_string()) return std::unexpected(value_type_error(v, kExpected));
        out.clear();
        out.append(v.template get_ref<const typename V::string_t&>());
        return {};
    }
    static void write(Writer& w, const SecretString& value) { w.string(value.view()); }
    template <SecretTarget V>
    static V to_value(const SecretString& value) {
        return string_value<V>(value.view());
    }
};

// Integers must be written without fraction or exponent and fit the type.
template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct IntegerCodec {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1)
                return "i8";
            else if constexpr (sizeof(T) == 2)
                return "i16";
            else if constexpr (sizeof(T) == 4)
                return "i32";
            else
                return "i64";
        } else {
            if constexpr (sizeof(T) == 1)
                return "u8";
            else if constexpr (sizeof(T) == 2)
                return "u16";
            else if constexpr (sizeof(T) == 4)
                return "u32";
            else
                return "u64";
        }
    }
    static std::string out_of_range() {
        return "invalid value: integer out of range, expected " + std::string(type_name());
    }
    static Status read(TextReader& r, T& out) {
        if (auto ok = r.expect(Kind::Integer, type_name()); !ok) return ok;
        auto text = r.read_number();
        if (!text) return std::unexpected(std::move(text.error()));
        T value{};
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec != std::errc{} || end != text->data() + text->size()) {
            return std::unexpected(r.error(out_of_range()));
        }
        out = value;
        return {};
    }
    template <GenericValue V>
    static Status read(const V& v, T& out) {
        if (v.is_number_unsigned()) {
            const auto n = v.template get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return std::unexpected(Error{out_of_range()});
            }
            out = static_cast<T>(n);
            return {};
        }
        if (v.is_number_integer()) {
            const auto n = v.template get<std::int64_t>();
            if (!std::in_range<T>(n)) return std::unexpected(Error{out_of_range()});
            out = static_cast<T>(n);
            return {};
        }
        return std::unexpected(value_type_error(v, type_name()));
    }
    static void write(Writer& w, T value) {
        if constexpr (std::is_signed_v<T>)
            w.integer(value);
        else
            w.unsigned_integer(value);
    }
    template <GenericValue V>
    static V to_value(T value) {
        return V(value);
    }
};

template <>
struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t> {};

// The 16 bytes of a UUID; read in any of the forms Uuid::parse takes, written as
// 36 lower-case characters.
template <>
struct Codec<Uuid> {
    static constexpr std::string_view kExpected = "a formatted UUID string";
    static Status read(TextReader& r, Uuid& out);
    static Status read(const Value& v, Uuid& out);
    static Status read(const SecretValue& v, Uuid& out);
    static void write(Writer& w, const Uuid& value);
    template <GenericValue V>
    static V to_value(const Uuid& value) {
        return string_value<V>(value.to_string());
    }
};

// RFC 3339 text, read leniently with any offset, written in UTC ending in "Z".
template <>
struct Codec<Timestamp> {
    static constexpr std::string_view kExpected = "an RFC 3339 date-time string";
    static Status read(TextReader& r, Timestamp& out);
    static Status read(const Value& v, Timestamp& out);
    static Status read(const SecretValue& v, Timestamp& out);
    static void write(Writer& w, const Timestamp& value);
    template <GenericValue V>
    static V to_value(const Timestamp& value) {
        return string_value<V>(format_rfc3339_z(value));
    }
};

// null is none, as for std::optional<SecretValue> (see below).
template <>
struct Codec<OptionalSecretValue> {
    static constexpr bool kHoldsSecret = true;
    static Status read(TextReader& r, OptionalSecretValue& out) {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Null) {
            out.reset();
            return r.read_null();
        }
        auto read = r.read_value(out.emplace());
        if (!read) out.reset();
        return read;
    }
    static Status read(const Value& v, OptionalSecretValue& out);
    static Status read(const SecretValue& v, OptionalSecretValue& out);
    static void write(Writer& w, const OptionalSecretValue& value) {
        if (value)
            w.value(*value);
        else
            w.null();
    }
    template <SecretTarget V>
    static V to_value(const OptionalSecretValue& value) {
        return value ? *value : V(nullptr);
    }
};

// An array of elements, each read by its own codec; a failing element fails the list.
template <class T, class A>
struct Codec<std::vector<T, A>> {
    static constexpr bool kHoldsSecret = holds_secret<T>;
    static constexpr std::string_view kExpected = "a sequence";
    static Status read(TextReader& r, std::vector<T, A>& out) {
        if (auto ok = r.expect(Kind::Array, kExpected); !ok) return ok;
        if (auto begun = r.begin_array(); !begun) return begun;
        out.clear();
        for (bool first = true;; first = false) {
            auto more = r.next_element(first);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            T& element = out.emplace_back();
            if (auto read = Codec<T>::read(r, element); !read) return read;
        }
    }
    template <GenericValue V>
    static Status read(const V& v, std::vector<T, A>& out) {
        if (!v.is_array()) return std::unexpected(value_type_error(v, kExpected));
        out.clear();
        out.reserve(v.size());
        for (const auto& element : v) {
            if (auto read = Codec<T>::read(element, out.emplace_back()); !read) return read;
        }
        return {};
    }
    static void write(Writer& w, const std::vector<T, A>& values) {
        w.begin_array();
        for (const auto& value : values) Codec<T>::write(w, value);
        w.end_array();
    }
    template <GenericValue V>
    static V to_value(const std::vector<T, A>& values) {
        V array = V::array();
        auto& elements = array.template get_ref<typename V::array_t&>();
        elements.reserve(values.size());
        for (const auto& value : values) elements.push_back(Codec<T>::template to_value<V>(value));
        return array;
    }
};

// A byte string as an array of integers 0 to 255, one per byte, in order: the
// form every byte value takes on the wire (never base64 or hexadecimal text).
// A std::vector<std::uint8_t> already has this form as a list of u8.
namespace bytes {

inline constexpr std::string_view kExpected = "a sequence";

std::string fixed_length_message(std::size_t length, std::size_t size);

// Appends each element to `out` (anything with push_back of a byte).
template <class Out>
Status read_all(TextReader& r, Out& out) {
    if (auto ok = r.expect(Kind::Array, kExpected); !ok) return ok;
    if (auto begun = r.begin_array(); !begun) return begun;
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        std::uint8_t byte = 0;
        if (auto read = IntegerCodec<std::uint8_t>::read(r, byte); !read) return read;
        out.push_back(byte);
    }
}

template <class Out, GenericValue V>
Status read_all(const V& v, Out& out) {
    if (!v.is_array()) return std::unexpected(value_type_error(v, kExpected));
    for (const auto& element : v) {
        std::uint8_t byte = 0;
        if (auto read = IntegerCodec<std::uint8_t>::read(element, byte); !read) return read;
        out.push_back(byte);
    }
    return {};
}

// Exactly out.size() elements, read straight into `out`; the length is checked
// after the whole array, so that the error gives the real length.
Status read_fixed(TextReader& r, std::span<std::uint8_t> out);
Status read_fixed(const Value& v, std::span<std::uint8_t> out);
Status read_fixed(const SecretValue& v, std::span<std::uint8_t> out);

void write(Writer& w, std::span<const std::uint8_t> bytes);

template <GenericValue V>
V to_value(std::span<const std::uint8_t> bytes) {
    V array = V::array();
    auto& elements = array.template get_ref<typename V::array_t&>();
    elements.reserve(bytes.size());
    for (const std::uint8_t byte : bytes) elements.emplace_back(byte);
    return array;
}

}  // namespace bytes

// A fixed-size public byte value (a public key, a digest): exactly N elements.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    static Status read(TextReader& r, std::array<std::uint8_t, N>& out) {
        return bytes::read_fixed(r, out);
    }
    template <GenericValue V>
    static Status read(const V& v, std::array<std::uint8_t, N>& out) {
        return bytes::read_fixed(v, out);
    }
    static void write(Writer& w, const std::array<std::uint8_t, N>& value) {
        bytes::write(w, value);
    }
    template <GenericValue V>
    static V to_value(const std::array<std::uint8_t, N>& value) {
        return bytes::to_value<V>(value);
    }
};

// Secret bytes (plaintext, key material): read straight into the wiping buffer,
// which a failed read leaves empty.
template <>
struct Codec<SecretBytes> {
    static constexpr bool kHoldsSecret = true;
    static Status read(TextReader& r, SecretBytes& out) { return read_into(r, out); }
    template <GenericValue V>
    static Status read(const V& v, SecretBytes& out) {
        return read_into(v, out);
    }
    static void write(Writer& w, const SecretBytes& value) { bytes::write(w, value.span()); }
    template <SecretTarget V>
    static V to_value(const SecretBytes& value) {
        return bytes::to_value<V>(value.span());
    }

private:
    struct Appender {
        SecretBytes& out;
        void push_back(std::uint8_t byte) { out.append(std::span(&byte, 1)); }
    };
    template <class Source>
    static Status read_into(Source& source, SecretBytes& out) {
        out.clear();
        Appender appender{out};
        auto read = bytes::read_all(source, appender);
        if (!read) out.clear();
        return read;
    }
};

// null is none; any other value is read by the inner codec, so its type errors
// name what the inner type expects.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool kHoldsSecret = holds_secret<T>;
    static Status read(TextReader& r, std::optional<T>& out) {
        auto kind = r.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == Kind::Null) {
            out.reset();
            return r.read_null();
        }
        T& value = out.emplace();
        auto read = Codec<T>::read(r, value);
        if (!read) out.reset();
        return read;
    }
    template <GenericValue V>
    static Status read(const V& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        T& value = out.emplace();
        auto read = Codec<T>::read(v, value);
        if (!read) out.reset();
        return read;
    }
    static void write(Writer& w, const std::optional<T>& value) {
        if (value)
            Codec<T>::write(w, *value);
        else
            w.null();
    }
    template <GenericValue V>
    static V to_value(const std::optional<T>& value) {
        return value ? Codec<T>::template to_value<V>(*value) : V(nullptr);
    }
};

}  // namespace corvane::common::json
