/*
 * Builds the error texts of JSON decoding and holds the out-of-line codecs for UUIDs, timestamps,
 * fixed-length byte arrays and optional secret values. Reading starts either from JSON text
 * through a TextReader or from a generic value tree, and both routes use the same expected-type
 * and length texts. Templates in the unnamed namespaces hold the tree logic once for Value and
 * SecretValue, and the public overloads forward to them. Failures come back in the returned
 * Status, so a caller must check it before using the output.
 */
#include "common/json/codec.hpp"

#include "common/json/enumeration.hpp"
#include "common/json/record.hpp"
#include "common/json/value_codec.hpp"

namespace corvane::common::json {

// The position is appended only when there is one; errors built from a generic value carry just
// the message.
std::string Error::to_string() const {
    if (!has_position()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

template <GenericValue V>
Kind kind_of_value(const V& value) noexcept {
    // There is no default case, so a compiler can warn when an enumerator is not handled. Signed
    // and unsigned numbers both count as Integer, and binary and discarded values are reported as
    // Null.
    switch (value.type()) {
        case V::value_t::boolean:
            return Kind::Boolean;
        case V::value_t::number_integer:
        case V::value_t::number_unsigned:
            return Kind::Integer;
        case V::value_t::number_float:
            return Kind::Float;
        case V::value_t::string:
            return Kind::String;
        case V::value_t::array:
            return Kind::Array;
        case V::value_t::object:
            return Kind::Object;
        case V::value_t::null:
        case V::value_t::binary:
        case V::value_t::discarded:
            break;
    }
    return Kind::Null;
}

}  // namespace

Kind kind_of(const Value& value) noexcept { return kind_of_value(value); }
Kind kind_of(const SecretValue& value) noexcept { return kind_of_value(value); }

Error value_type_error(const Value& value, std::string_view expected) {
    return Error{invalid_type_message(kind_of(value), expected)};
}

Error value_type_error(const SecretValue& value, std::string_view expected) {
    return Error{invalid_type_message(kind_of(value), expected)};
}

// Names are listed in the order given: for "x" with names "a" and "b" the text is "unknown variant
// `x`, expected one of `a`, `b`".
std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> names) {
    std::string message = "unknown variant `";
    message += name;
    message += "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) message += ", ";
        message += '`';
        message += names[i];
        message += '`';
    }
    return message;
}

std::string duplicate_field_message(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
    std::string message = "unknown field `" + std::string(key) + "`, expected one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) message += ", ";
        message += '`';
        message += keys[i];
        message += '`';
    }
    return message;
}

std::string missing_field_message(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

// Phrases the expectation as, for example, "struct Key with 3 elements" and leaves the rest of the
// text to invalid_length_message.
std::string record_length_message(std::size_t length, std::string_view name, std::size_t count) {
    return invalid_length_message(
        length, "struct " + std::string(name) + " with " + std::to_string(count) + " elements");
}

namespace {

// A string value given to `parse`, which returns the value or a message that
// describes the fault.
template <class T, class Parse>
Status read_parsed(TextReader& r, T& out, std::string_view expected, Parse parse) {
    // Checking the kind first makes a mismatch name what the caller expected, before any of the
    // string is read.
    if (auto ok = r.expect(Kind::String, expected); !ok) return ok;
    // Must outlive `text`, which may view this buffer until `parse` has finished.
    std::string scratch;
    auto text = r.read_string_view(scratch);
    if (!text) return std::unexpected(std::move(text.error()));
    auto parsed = parse(*text);
    if (!parsed) return std::unexpected(r.error(std::move(parsed.error())));
    // Reached only after every check has passed, so a failed read leaves the caller's value as it
    // was.
    out = *parsed;
    return {};
}

template <class T, GenericValue V, class Parse>
Status read_parsed(const V& v, T& out, std::string_view expected, Parse parse) {
    if (!v.is_string()) return std::unexpected(value_type_error(v, expected));
    // The two tree types may use different string classes; viewing either as a string_view lets
    // one `parse` serve both.
    auto parsed = parse(std::string_view(v.template get_ref<const typename V::string_t&>()));
    if (!parsed) return std::unexpected(Error{std::move(parsed.error())});
    out = *parsed;
    return {};
}

}  // namespace

namespace bytes {

std::string fixed_length_message(std::size_t length, std::size_t size) {
    return invalid_length_message(length, "an array of length " + std::to_string(size));
}

Status read_fixed(TextReader& r, std::span<std::uint8_t> out) {
    if (auto ok = r.expect(Kind::Array, kExpected); !ok) return ok;
    if (auto begun = r.begin_array(); !begun) return begun;
    std::size_t count = 0;
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // Surplus elements are skipped but still counted. With room for 32 bytes and an array of
        // 34, the last two are stepped over and the error reports 34. Skipping also keeps the
        // write within `out`.
        auto read =
            count < out.size() ? IntegerCodec<std::uint8_t>::read(r, out[count]) : r.skip_value();
        if (!read) return read;
        ++count;
    }
    // By now `out` may already be partly or wholly overwritten, so its contents mean nothing after
    // a failure.
    if (count != out.size())
        return std::unexpected(r.error(fixed_length_message(count, out.size())));
    return {};
}

namespace {

template <GenericValue V>
Status read_fixed_value(const V& v, std::span<std::uint8_t> out) {
    if (!v.is_array()) return std::unexpected(value_type_error(v, kExpected));
    const std::size_t count = v.size();
    // Bounded by both sizes, so neither side is indexed past its end. Elements are read before the
    // length is compared, as in the text reader, so a bad element among them is reported ahead of
    // a wrong length.
    for (std::size_t i = 0; i < count && i < out.size(); ++i) {
        if (auto read = IntegerCodec<std::uint8_t>::read(v[i], out[i]); !read) return read;
    }
    if (count != out.size()) return std::unexpected(Error{fixed_length_message(count, out.size())});
    return {};
}

}  // namespace

Status read_fixed(const Value& v, std::span<std::uint8_t> out) { return read_fixed_value(v, out); }
Status read_fixed(const SecretValue& v, std::span<std::uint8_t> out) {
    return read_fixed_value(v, out);
}

void write(Writer& w, std::span<const std::uint8_t> bytes) {
    w.begin_array();
    for (const std::uint8_t byte : bytes) w.unsigned_integer(byte);
    w.end_array();
}

}  // namespace bytes

// All three overloads go through read_parsed with the same parser, so text and trees accept the
// same UUID forms.
Status Codec<Uuid>::read(TextReader& r, Uuid& out) {
    return read_parsed(r, out, kExpected, Uuid::parse);
}

Status Codec<Uuid>::read(const Value& v, Uuid& out) {
    return read_parsed(v, out, kExpected, Uuid::parse);
}

Status Codec<Uuid>::read(const SecretValue& v, Uuid& out) {
    return read_parsed(v, out, kExpected, Uuid::parse);
}

void Codec<Uuid>::write(Writer& w, const Uuid& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    // 16 bytes give 32 digits, plus 4 hyphens. There is no terminating null, so the length has to
    // be passed along with the buffer.
    char text[36];
    std::size_t n = 0;
    for (std::size_t i = 0; i < value.bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
        // A byte 0xAF is written high half first, as "af".
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = kHex[value.bytes[i] >> 4];
        text[n++] = kHex[value.bytes[i] & 0x0F];
    }
    w.plain_string(std::string_view(text, sizeof text));
}

Status Codec<Timestamp>::read(TextReader& r, Timestamp& out) {
    return read_parsed(r, out, kExpected, parse_rfc3339);
}

Status Codec<Timestamp>::read(const Value& v, Timestamp& out) {
    return read_parsed(v, out, kExpected, parse_rfc3339);
}

Status Codec<Timestamp>::read(const SecretValue& v, Timestamp& out) {
    return read_parsed(v, out, kExpected, parse_rfc3339);
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& value) {
    // A temporary returned by rfc3339_z_text lives until the end of this full expression, so the
    // view stays valid during the call. Storing the view in a variable first would lose that.
    w.plain_string(rfc3339_z_text(value).view());
}

namespace {

template <GenericValue V>
Status read_optional_secret(const V& v, OptionalSecretValue& out) {
    // Null clears whatever `out` held, so an absent value is an empty optional and not a stored
    // null. Otherwise emplace() discards the old content and the codec fills a new value in place.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    return Codec<SecretValue>::read(v, out.emplace());
}

}  // namespace

Status Codec<OptionalSecretValue>::read(const Value& v, OptionalSecretValue& out) {
    return read_optional_secret(v, out);
}

Status Codec<OptionalSecretValue>::read(const SecretValue& v, OptionalSecretValue& out) {
    return read_optional_secret(v, out);
}

}  // namespace corvane::common::json
