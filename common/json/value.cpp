/*
 * Turns text into generic JSON trees and back, copies trees between the plain and the wiping form,
 * and implements the optional holder of a wiping tree. Both parsing entry points for text share
 * one template, as do both directions of conversion, so the two forms follow the same rules.
 * Reading runs through TextReader and writing through Writer.
 */
#include "common/json/value.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace corvane::common::json {

namespace {

template <GenericValue V>
std::expected<V, Error> parse_as(std::string_view text) {
    TextReader reader(text);
    V value;
    if (auto read = reader.read_value(value); !read)
        return std::unexpected(std::move(read.error()));
    // Reading stops after one value, so finish() must follow to refuse text that goes on after it.
    // On either failure the partly built value is dropped and the error alone is returned.
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return value;
}

// Walks the source recursively and builds a separate tree, as the two forms use different string
// types. The source is left unchanged.
template <GenericValue To, GenericValue From>
To convert(const From& value) {
    switch (value.type()) {
        case From::value_t::boolean:
            return To(value.template get<bool>());
        case From::value_t::number_integer:
            return To(value.template get<std::int64_t>());
        // Kept apart from the signed case: 18446744073709551615 taken as a signed 64-bit number
        // would turn into -1.
        case From::value_t::number_unsigned:
            return To(value.template get<std::uint64_t>());
        case From::value_t::number_float:
            return To(value.template get<double>());
        case From::value_t::string:
            // Borrowed by reference, which avoids a temporary copy of the text.
            return string_value<To>(value.template get_ref<const typename From::string_t&>());
        case From::value_t::array: {
            // Starting from an explicit array keeps an empty one as [] rather than null; objects
            // are handled likewise.
            To array = To::array();
            auto& elements = array.template get_ref<typename To::array_t&>();
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(convert<To>(element));
            return array;
        }
        case From::value_t::object: {
            To object = To::object();
            auto& members = object.template get_ref<typename To::object_t&>();
            for (const auto& [key, member] :
                 value.template get_ref<const typename From::object_t&>()) {
                // The view bridges the two key types. Keys are unique in the source, so emplace
                // finds none already present.
                members.emplace(typename To::string_t(std::string_view(key)), convert<To>(member));
            }
            return object;
        }
        case From::value_t::null:
        case From::value_t::binary:
        case From::value_t::discarded:
            break;
    }
    // Null, binary and discarded values all end here; Writer also writes these three as null.
    return To(nullptr);
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) { return parse_as<Value>(text); }

std::expected<Value, Error> parse(std::span<const std::uint8_t> bytes) {
    // Views the bytes in place, without a copy.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<SecretValue, Error> parse_secret(std::string_view text) {
    return parse_as<SecretValue>(text);
}

std::string dump(const Value& value) {
    Writer writer;
    writer.value(value);
    return writer.take_string();
}

SecretValue to_secret(const Value& value) { return convert<SecretValue>(value); }
Value to_plain(const SecretValue& value) { return convert<Value>(value); }

OptionalSecretValue::OptionalSecretValue() noexcept = default;
OptionalSecretValue::OptionalSecretValue(const SecretValue& value)
    : value_(std::make_unique<SecretValue>(value)) {}
OptionalSecretValue::OptionalSecretValue(SecretValue&& value)
    : value_(std::make_unique<SecretValue>(std::move(value))) {}
// Copies the tree itself, so two holders never share one; an empty source gives an empty holder.
OptionalSecretValue::OptionalSecretValue(const OptionalSecretValue& other)
    : value_(other.value_ ? std::make_unique<SecretValue>(*other.value_) : nullptr) {}
OptionalSecretValue::OptionalSecretValue(OptionalSecretValue&& other) noexcept = default;
OptionalSecretValue& OptionalSecretValue::operator=(const OptionalSecretValue& other) {
    // The new copy is complete before the old tree is released, so if copying throws, the old
    // value stays.
    if (this != &other)
        value_ = other.value_ ? std::make_unique<SecretValue>(*other.value_) : nullptr;
    return *this;
}
OptionalSecretValue& OptionalSecretValue::operator=(OptionalSecretValue&& other) noexcept = default;
// Defined where SecretValue is a complete type, which std::unique_ptr needs to destroy it.
OptionalSecretValue::~OptionalSecretValue() = default;

// Replaces any held tree with a JSON null to be filled in. The reference lasts until the holder is
// reset, assigned, emplaced again or destroyed.
SecretValue& OptionalSecretValue::emplace() {
    value_ = std::make_unique<SecretValue>();
    return *value_;
}

void OptionalSecretValue::reset() noexcept { value_.reset(); }

bool operator==(const OptionalSecretValue& a, const OptionalSecretValue& b) noexcept {
    // Two empty holders are equal, and an empty one differs from one holding JSON null. Past this
    // line both can be dereferenced.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace corvane::common::json
