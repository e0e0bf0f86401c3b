// JSON writer: compact or pretty text into a buffer that wipes itself, since the
// text of a record may hold secrets (an item's name, notes and field values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "common/secret.hpp"

namespace corvane::common::json {

class Writer {
public:
    enum class Style : std::uint8_t { Compact, Pretty };

    explicit Writer(Style style = Style::Compact) : style_(style) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // An object key; the value written next belongs to it.
    void key(std::string_view name);
    // A key that needs no escaping (a record's own keys, checked when compiled).
    void plain_key(std::string_view name);
    static constexpr bool needs_no_escape(std::string_view name) {
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
        }
        return true;
    }

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    // Shortest form that reads back to the same double, with ".0" added when
    // that form looks like an integer so that it reads back as a double; NaN and
    // infinities, which JSON cannot hold, as null.
    void floating(double value);
    // Only `"`, `\` and 0x00-0x1F are escaped (\b \t \n \f \r, else \u00xx);
    // everything else, the solidus and non-ASCII included, is copied as is.
    // Bytes that are not UTF-8 are written as U+FFFD, one for each ill-formed
    // part, since no reader of ours would take them back.
    void string(std::string_view text);
    // A string known to need no escaping (digits, hex, a time's text): copied as is.
    void plain_string(std::string_view text);
    void value(const Value& value);
    void value(const SecretValue& value);

    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    const SecretString::Storage& buffer() const noexcept { return out_; }
    SecretString take_secret();
    std::string take_string();

private:
    struct Level {
        bool empty;
    };
    void before_value();
    void newline_indent();
    // Wipes what is left of the text (a short one lives inside the string object).
    void reset() noexcept;
    void open(char bracket);
    void close(char bracket);
    template <class Number>
    void decimal(Number value);
    template <class V>
    void generic(const V& value);

    SecretString::Storage out_;
    std::vector<Level> levels_;
    Style style_;
    bool after_key_ = false;
};

}  // namespace corvane::common::json
