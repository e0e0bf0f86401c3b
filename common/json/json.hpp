// Entry points of the JSON framework: read a type from text or bytes, or write it
// as text. A type that holds a secret (SecretString, SecretBytes, a key, a
// SecretValue, or a record, list or optional holding one) is refused by write() at
// compile time: its text comes from write_secret(). Reading from and converting into
// a generic value is in value_codec.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "common/json/enumeration.hpp"
#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/secret.hpp"

namespace corvane::common::json {

template <class T>
concept HoldsNoSecret = !holds_secret<T>;

// Exactly one value, then only white space. A failed read returns no partial value.
template <class T>
std::expected<T, Error> read(std::string_view text, std::size_t max_depth = kMaxDepth) {
    TextReader reader(text, max_depth);
    T out{};
    if (auto read = Codec<T>::read(reader, out); !read)
        return std::unexpected(std::move(read.error()));
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
}

template <class T>
std::expected<T, Error> read(std::span<const std::uint8_t> bytes,
                             std::size_t max_depth = kMaxDepth) {
    return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   max_depth);
}

// For types that hold no secret.
template <HoldsNoSecret T>
std::string write(const T& value, Writer::Style style = Writer::Style::Compact) {
    Writer writer(style);
    Codec<T>::write(writer, value);
    return writer.take_string();
}

// For types that may hold secrets: the text never sits in a buffer that is
// released unwiped.
template <class T>
SecretString write_secret(const T& value, Writer::Style style = Writer::Style::Compact,
                          std::size_t reserve = 0) {
    Writer writer(style);
    if (reserve != 0) writer.reserve(reserve);
    Codec<T>::write(writer, value);
    return writer.take_secret();
}

}  // namespace corvane::common::json
