// Strict pull reader over JSON text (RFC 8259, UTF-8 checked, nesting bounded).
// Record and value codecs drive it token by token, so that a record is read
// straight into its members and every error carries the exact position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/declare.hpp"
#include "common/json/error.hpp"
#include "common/secret.hpp"

namespace corvane::common::json {

// The JSON type of a value, as named in type errors.
enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Array, Object };

// "null", "boolean", "integer", "floating point", "string", "array", "object".
std::string_view kind_name(Kind kind) noexcept;

// "invalid type: <kind>, expected <expected>".
std::string invalid_type_message(Kind found, std::string_view expected);
// "invalid length <n>, expected <expected>".
std::string invalid_length_message(std::size_t length, std::string_view expected);

// Arrays and objects nest at most this deep; the outermost value is level 1.
inline constexpr std::size_t kMaxDepth = 127;

class TextReader {
public:
    // `max_depth` is raised only where the outermost value merely holds records
    // that are each entitled to the full depth (a list of items).
    explicit TextReader(std::string_view text, std::size_t max_depth = kMaxDepth) noexcept
        : begin_(text.data()),
          pos_(text.data()),
          end_(text.data() + text.size()),
          max_depth_(max_depth) {}

    // Kind of the next value after white space. Numbers are told apart by their
    // form: Integer has neither fraction nor exponent. Fails at the end of the
    // input or on a byte that starts no value.
    std::expected<Kind, Error> peek();

    Status read_null();
    std::expected<bool, Error> read_bool();
    // The text of a number, checked against the JSON grammar.
    std::expected<std::string_view, Error> read_number();
    // Decodes a string value, replacing the content of `out`. Decoding goes
    // straight into `out`, so a secret leaves no temporary copy behind.
    Status read_string(std::string& out);
    Status read_string(SecretString::Storage& out);
    // A string value or key without copying when it holds no escape; otherwise
    // decoded into `scratch`. The view lives until the next call.
    std::expected<std::string_view, Error> read_string_view(std::string& scratch);

    // Consumes `{` or `[`, enforcing the depth limit.
    Status begin_object();
    Status begin_array();
    // Object members: after begin_object (first = true) or after a member's
    // value. Returns false when the object closed, else true with the key read
    // and its colon consumed; the caller then reads or skips the value.
    std::expected<bool, Error> next_member(bool first, std::string_view& key, std::string& scratch);
    // Array elements: returns false when the array closed, else true with an
    // element to read next.
    std::expected<bool, Error> next_element(bool first);

    // Skips one value of any kind, still checking syntax, UTF-8 and depth.
    Status skip_value();
    // Reads one value of any kind into a generic value (last duplicate key wins).
    // Strings of the wiping tree are decoded straight into their own memory.
    Status read_value(Value& out);
    Status read_value(SecretValue& out);

    // After the top-level value: only white space may follow.
    Status finish();

    // For codecs with their own grammar (enumerations): white space skipped, the
    // next byte or -1 at the end of the input, and a way to take it.
    int peek_byte() noexcept;
    void advance() noexcept { ++pos_; }
    void close_container() noexcept { --depth_; }

    // Succeeds when the next value is of kind `want`, leaving it to be read;
    // otherwise fails with the type error for it.
    Status expect(Kind want, std::string_view expected);

    // An error at the current position.
    Error error(std::string message) const;
    // Consumes the offending value's first token (the whole scalar, only the
    // bracket of an array or object) and reports a type error there.
    Error type_error(Kind found, std::string_view expected);

private:
    template <class Out>
    Status read_string_into(Out& out);
    template <class V>
    Status read_value_into(V& out);
    // One step through an object or array: false once `close` is consumed, else
    // true with the separating comma (if not `first`) and white space consumed.
    std::expected<bool, Error> next_entry(bool first, char close, const char* eof,
                                          const char* separator);
    // Consumes a whole null, boolean, number or string.
    Status skip_scalar(Kind kind);
    Status skip_string();
    Status expect_literal(std::string_view rest);
    Status check_utf8_sequence();
    Status open_container();
    std::expected<std::uint32_t, Error> read_hex4();
    void skip_ws() noexcept;
    Error error_at_next(std::string message);  // consumes the offending byte first

    const char* begin_;
    const char* pos_;
    const char* end_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

}  // namespace corvane::common::json
