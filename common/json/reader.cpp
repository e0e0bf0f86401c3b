/*
 * Reads JSON text by moving forward through it, checking the grammar on the way and yielding
 * single tokens or a whole generic tree. The reader's methods share one cursor, pos_, and one
 * nesting count, depth_. peek() skips white space and classifies the next value without consuming
 * it; the matching read method must then start at exactly that byte. A container is opened with
 * begin_object() or begin_array() and walked with next_member() or next_element() until that
 * yields false, its values being consumed between the calls. On failure the cursor stays where
 * reading stopped, and error() derives the line and column from it.
 */
#include "common/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/json/plain_bytes.hpp"
#include "common/json/value.hpp"
#include "common/utf8.hpp"

namespace corvane::common::json {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, so that the caller can tell it from the digit 0.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Swallows a string that is only being checked.
struct DiscardSink {
    // The same operations that read_string_into() uses on a real string, so a skipped string
    // passes through the very same escape and UTF-8 checks as one that is kept.
    void clear() noexcept {}
    void append(const char*, std::size_t) noexcept {}
    void push_back(char) noexcept {}
};

// A decimal number that the double range cannot hold: tiny ones become zero,
// as every JSON reader rounds them; huge ones are an error.
bool underflows(std::string_view text) {
    // Called once std::from_chars has reported the number out of range, so the sign of a rough
    // decimal exponent is enough to tell too small from too large: 1e-400 gives 1 - 400 = -399 and
    // counts as tiny, 1e400 gives 401 and does not.
    std::size_t i = text.starts_with('-') ? 1 : 0;
    long long magnitude = 0;  // decimal exponent of the leading significant digit, roughly
    bool seen_significant = false;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        // Leading zeros are not significant. In 0.001e-400 int_digits stays 0 and two fraction
        // zeros are counted, which makes the magnitude -400 - 2 = -402.
        if (text[i] != '0' || seen_significant) {
            seen_significant = true;
            ++int_digits;
        }
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            if (!seen_significant) {
                if (text[i] == '0')
                    ++leading_fraction_zeros;
                else
                    seen_significant = true;
            }
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // Capped at every digit, so an exponent of any length cannot overflow long long, while
            // the sign of the result still holds for numbers with far fewer digits than the cap.
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    magnitude = int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
    return magnitude < 0;
}

}  // namespace

std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "boolean";
        case Kind::Integer:
            return "integer";
        case Kind::Float:
            return "floating point";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

// Built from the name of the kind and the caller's wording alone, so the value that was found does
// not end up in the message.
std::string invalid_type_message(Kind found, std::string_view expected) {
    std::string message = "invalid type: ";
    message += kind_name(found);
    message += ", expected ";
    message += expected;
    return message;
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// Only the four white space bytes of JSON are skipped; another one, such as a form feed, stays
// under the cursor and is reported by whichever method looks next.
void TextReader::skip_ws() noexcept {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
}

// The cast to unsigned char keeps the byte 0xFF at 255; as a plain signed char it would become -1
// and look like the end of the input.
int TextReader::peek_byte() noexcept {
    skip_ws();
    return pos_ < end_ ? static_cast<unsigned char>(*pos_) : -1;
}

// The column is the number of bytes already consumed on the current line, which makes it the
// 1-based column of the last consumed byte. Callers therefore decide what is blamed by where they
// leave pos_.
Error TextReader::error(std::string message) const {
    // Positions are worked out only on failure, so reading pays nothing for them.
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < pos_; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    return Error{std::move(message), line, static_cast<std::size_t>(pos_ - line_start)};
}

// Steps over the offending byte first so that the column names it: in [1 2] the missing comma is
// noticed with three bytes consumed, and the error says column 4, where the 2 stands. At the end
// of the input there is nothing to step over.
Error TextReader::error_at_next(std::string message) {
    if (pos_ < end_) ++pos_;
    return error(std::move(message));
}

// Leaves pos_ on the first byte of the value, so it can be called again at no risk of losing
// input. It only classifies: "nul" is still Null here, and the read method that follows finds the
// mistake.
std::expected<Kind, Error> TextReader::peek() {
    skip_ws();
    if (pos_ == end_) return std::unexpected(error("EOF while parsing a value"));
    switch (*pos_) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Boolean;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            // Looks past the digits for a point or an exponent, without validating: 12] is
            // Integer, 1.5 and even the incomplete "1." are Float, and read_number() rejects the
            // latter.
            for (const char* p = pos_ + 1; p < end_; ++p) {
                const char c = *p;
                if (c == '.' || c == 'e' || c == 'E') return Kind::Float;
                if (!is_digit(c)) break;
            }
            return Kind::Integer;
        }
        default:
            return std::unexpected(error_at_next("expected value"));
    }
}

// Stops right after the word and does not look at what follows: in "nullx" the x is left for
// next_entry() or finish() to reject.
Status TextReader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ == end_) return std::unexpected(error("EOF while parsing a value"));
        if (*pos_ != c) return std::unexpected(error_at_next("expected ident"));
        ++pos_;
    }
    return {};
}

Status TextReader::read_null() { return expect_literal("null"); }

std::expected<bool, Error> TextReader::read_bool() {
    // The first byte alone picks the word to expect, so anything that does not start with t is
    // checked against "false" and fails there if it is something else.
    const bool value = pos_ < end_ && *pos_ == 't';
    if (auto read = expect_literal(value ? "true" : "false"); !read)
        return std::unexpected(std::move(read.error()));
    return value;
}

// Checks the JSON number grammar and returns the matched bytes as a view into the input;
// conversion is left to the caller. Needed because std::from_chars accepts forms that JSON
// forbids, such as 01.
std::expected<std::string_view, Error> TextReader::read_number() {
    const char* start = pos_;
    auto need_digit = [this]() -> Status {
        if (pos_ == end_) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(*pos_)) return std::unexpected(error_at_next("invalid number"));
        return {};
    };
    if (pos_ < end_ && *pos_ == '-') ++pos_;
    if (auto digit = need_digit(); !digit) return std::unexpected(std::move(digit.error()));
    // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 is refused at the 1.
    if (*pos_ == '0') {
        ++pos_;
        if (pos_ < end_ && is_digit(*pos_)) return std::unexpected(error_at_next("invalid number"));
    } else {
        while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    }
    if (pos_ < end_ && *pos_ == '.') {
        ++pos_;
        if (auto digit = need_digit(); !digit) return std::unexpected(std::move(digit.error()));
        while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    }
    if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (auto digit = need_digit(); !digit) return std::unexpected(std::move(digit.error()));
        while (pos_ < end_ && is_digit(*pos_)) ++pos_;
    }
    return std::string_view(start, static_cast<std::size_t>(pos_ - start));
}

// Moves past one multi-byte UTF-8 character, or reports the byte that breaks it.
Status TextReader::check_utf8_sequence() {
    // The cursor moves by the scanned length before the result is judged, so a truncated character
    // is reported where the input ends and an invalid one at the byte after the part that was
    // scanned.
    const Utf8Scan scan = scan_utf8(pos_, end_);
    pos_ += scan.length;
    switch (scan.result) {
        case Utf8Scan::Result::Valid:
            return {};
        case Utf8Scan::Result::Truncated:
            return std::unexpected(error("EOF while parsing a string"));
        case Utf8Scan::Result::Invalid:
            break;
    }
    return std::unexpected(error_at_next("invalid unicode code point"));
}

// Takes exactly four digits in either case, shifting each in from the right: 00e9 becomes 0xE9.
// Surrogates are returned as they are, since only the caller can pair them.
std::expected<std::uint32_t, Error> TextReader::read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ == end_) return std::unexpected(error("EOF while parsing a string"));
        const int digit = hex_digit(*pos_);
        if (digit < 0) return std::unexpected(error_at_next("invalid escape"));
        value = (value << 4) | static_cast<std::uint32_t>(digit);
        ++pos_;
    }
    return value;
}

template <class Out>
Status TextReader::read_string_into(Out& out) {
    // Requires pos_ to be on the opening quote. Bytes that need no decoding are not copied one by
    // one: run marks where the pending stretch begins, and it is appended when an escape or the
    // closing quote ends it. After a failure the output may hold the part decoded so far.
    ++pos_;  // opening quote
    out.clear();
    const char* run = pos_;
    while (true) {
        pos_ = detail::skip_plain(pos_, end_);
        if (pos_ == end_) return std::unexpected(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(*pos_);
        if (c == '"') {
            out.append(run, static_cast<std::size_t>(pos_ - run));
            ++pos_;
            return {};
        }
        // The character is checked but run stays put, so its bytes are copied later together with
        // the plain bytes around them.
        if (c >= 0x80) {
            if (auto ok = check_utf8_sequence(); !ok) return ok;
            continue;
        }
        // skip_plain() stops at a quote, a backslash, a non-ASCII byte or a control character, and
        // the others are ruled out by now. A raw line break inside a string thus ends up here.
        if (c != '\\') {
            return std::unexpected(
                error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // The pending run has to go out before the escape is decoded, or the decoded character
        // would land ahead of the text that precedes it.
        out.append(run, static_cast<std::size_t>(pos_ - run));
        ++pos_;
        if (pos_ == end_) return std::unexpected(error("EOF while parsing a string"));
        const char escape = *pos_++;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                // The escaped byte stands for itself: it begins the next run.
                run = pos_ - 1;
                continue;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit) return std::unexpected(std::move(unit.error()));
                std::uint32_t cp = *unit;
                // The branch below consumes the trailing half of a pair itself, so a trailing
                // surrogate met here has no leading one before it.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(error("lone trailing surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate must be followed at once by an escaped trailing one.
                    if (pos_ == end_) return std::unexpected(error("EOF while parsing a string"));
                    if (*pos_ != '\\')
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    ++pos_;
                    if (pos_ == end_) return std::unexpected(error("EOF while parsing a string"));
                    if (*pos_ != 'u')
                        return std::unexpected(
                            error_at_next("lone leading surrogate in hex escape"));
                    ++pos_;
                    auto trail = read_hex4();
                    if (!trail) return std::unexpected(std::move(trail.error()));
                    if (*trail < 0xDC00 || *trail > 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*trail - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                // The escape byte was already consumed when it was read, so plain error() points
                // at it; error_at_next() would blame the byte after it.
                return std::unexpected(error("invalid escape"));
        }
        // The decoded character is already in the output, so the next run starts behind the whole
        // escape sequence.
        run = pos_;
    }
}

Status TextReader::read_string(std::string& out) { return read_string_into(out); }
Status TextReader::read_string(SecretString::Storage& out) { return read_string_into(out); }

Status TextReader::skip_string() {
    DiscardSink sink;
    return read_string_into(sink);
}

// A string of plain ASCII without escapes comes back as a view into the input, with no copy;
// otherwise the text is decoded into scratch and the view points there. The result is therefore
// valid only while the input lives and scratch is left unchanged.
std::expected<std::string_view, Error> TextReader::read_string_view(std::string& scratch) {
    const char* start = pos_ + 1;
    // Scans with a local pointer, so that pos_ is still on the opening quote if the slower path
    // has to start over.
    const char* const p = detail::skip_plain(start, end_);
    if (p < end_ && *p == '"') {
        pos_ = p + 1;
        return std::string_view(start, static_cast<std::size_t>(p - start));
    }
    if (auto read = read_string_into(scratch); !read)
        return std::unexpected(std::move(read.error()));
    return std::string_view(scratch);
}

Status TextReader::open_container() {
    ++pos_;
    // This limit also bounds the recursion of skip_value() and read_value_into(), which would
    // otherwise let deeply nested input exhaust the stack. With a limit of 2, [[1]] is read and
    // [[[1]]] is refused at its third bracket.
    if (++depth_ > max_depth_) return std::unexpected(error("recursion limit exceeded"));
    return {};
}

Status TextReader::begin_object() { return open_container(); }
Status TextReader::begin_array() { return open_container(); }

// Yields true with the cursor before the next entry, or false once the closing byte is consumed
// and the depth lowered. Pass first as true only on the first call after opening, since it is what
// excuses the missing comma.
std::expected<bool, Error> TextReader::next_entry(bool first, char close, const char* eof,
                                                  const char* separator) {
    skip_ws();
    if (pos_ == end_) return std::unexpected(error(eof));
    if (*pos_ == close) {
        ++pos_;
        --depth_;
        return false;
    }
    if (!first) {
        if (*pos_ != ',') return std::unexpected(error_at_next(separator));
        ++pos_;
        skip_ws();
        // The closing byte is tested again after a comma, because the test above would accept it
        // on the next call and let [1,] through.
        if (pos_ < end_ && *pos_ == close) return std::unexpected(error_at_next("trailing comma"));
    }
    return true;
}

// On true, the key and its colon are consumed and the cursor stands before the value, which the
// caller must consume before calling again. The key may point into scratch, so it has to be used
// or copied before the next call with the same scratch.
std::expected<bool, Error> TextReader::next_member(bool first, std::string_view& key,
                                                   std::string& scratch) {
    auto more = next_entry(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (!more || !*more) return more;
    // An array leaves the end of the input after a comma to the element's reader;
    // an object needs its key first.
    if (pos_ == end_) return std::unexpected(error("EOF while parsing an object"));
    if (*pos_ != '"') return std::unexpected(error_at_next("key must be a string"));
    auto name = read_string_view(scratch);
    if (!name) return std::unexpected(std::move(name.error()));
    key = *name;
    skip_ws();
    if (pos_ == end_) return std::unexpected(error("EOF while parsing an object"));
    if (*pos_ != ':') return std::unexpected(error_at_next("expected `:`"));
    ++pos_;
    return true;
}

std::expected<bool, Error> TextReader::next_element(bool first) {
    return next_entry(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

// Containers are not consumed here: skip_value() walks them and type_error() steps over their
// opening byte, both without passing them on.
Status TextReader::skip_scalar(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return read_null();
        case Kind::Boolean: {
            auto value = read_bool();
            if (!value) return std::unexpected(std::move(value.error()));
            return {};
        }
        case Kind::Integer:
        case Kind::Float: {
            auto number = read_number();
            if (!number) return std::unexpected(std::move(number.error()));
            return {};
        }
        case Kind::String:
            return skip_string();
        case Kind::Array:
        case Kind::Object:
            break;
    }
    return {};
}

// A skipped value is still checked in full, including nested strings, numbers and the depth limit,
// so malformed input is not hidden by the fact that nobody wanted the value.
Status TextReader::skip_value() {
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
        case Kind::Null:
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::Float:
        case Kind::String:
            return skip_scalar(*kind);
        case Kind::Array: {
            if (auto begun = begin_array(); !begun) return begun;
            for (bool first = true;; first = false) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto skipped = skip_value(); !skipped) return skipped;
            }
        }
        case Kind::Object: {
            if (auto begun = begin_object(); !begun) return begun;
            std::string scratch;
            std::string_view key;
            for (bool first = true;; first = false) {
                auto more = next_member(first, key, scratch);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto skipped = skip_value(); !skipped) return skipped;
            }
        }
    }
    return {};
}

template <class V>
Status TextReader::read_value_into(V& out) {
    // Each branch assigns out before filling it, so whatever it held is replaced, not merged.
    // Children are built in place inside their parent, which means that a failure can leave a
    // partly filled tree.
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
        case Kind::Null:
            out = nullptr;
            return read_null();
        case Kind::Boolean: {
            auto value = read_bool();
            if (!value) return std::unexpected(std::move(value.error()));
            out = *value;
            return {};
        }
        case Kind::Integer:
        case Kind::Float: {
            auto number = read_number();
            if (!number) return std::unexpected(std::move(number.error()));
            const char* first = number->data();
            const char* last = first + number->size();
            if (*kind == Kind::Integer) {
                // Integers that fit 64 bits stay integers; others become doubles.
                if (*first == '-') {
                    // from_chars fails when the value does not fit, and control then falls through
                    // to the double below. Negative numbers use the signed type and the rest the
                    // unsigned one, so 18446744073709551615 stays an integer while
                    // 18446744073709551616 becomes a double.
                    std::int64_t value = 0;
                    if (auto [end, ec] = std::from_chars(first, last, value);
                        ec == std::errc{} && end == last) {
                        out = value;
                        return {};
                    }
                } else {
                    std::uint64_t value = 0;
                    if (auto [end, ec] = std::from_chars(first, last, value);
                        ec == std::errc{} && end == last) {
                        out = value;
                        return {};
                    }
                }
            }
            double value = 0;
            const auto [end, ec] = std::from_chars(first, last, value);
            // from_chars reports the same error for too large and too small and leaves value
            // untouched, so the text itself must decide: 1e-400 becomes 0.0, -1e-400 becomes -0.0,
            // and 1e400 is an error.
            if (ec == std::errc::result_out_of_range && underflows(*number)) {
                out = *first == '-' ? -0.0 : 0.0;
                return {};
            }
            if (ec != std::errc{} || end != last || !std::isfinite(value)) {
                return std::unexpected(error("number out of range"));
            }
            out = value;
            return {};
        }
        case Kind::String: {
            // Makes out a string first, so that the text can be decoded straight into the string
            // held by the tree.
            out = typename V::string_t();
            return read_string_into(out.template get_ref<typename V::string_t&>());
        }
        case Kind::Array: {
            if (auto begun = begin_array(); !begun) return begun;
            out = V::array();
            auto& elements = out.template get_ref<typename V::array_t&>();
            for (bool first = true;; first = false) {
                auto more = next_element(first);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // The reference to the new element stays good during the recursion, because the
                // nested call appends only to containers inside that element.
                if (auto read = read_value_into(elements.emplace_back()); !read) return read;
            }
        }
        case Kind::Object: {
            if (auto begun = begin_object(); !begun) return begun;
            // Starting from an empty object matters for a repeated key: {"a":{"x":1},"a":{"y":2}}
            // leaves just y under a.
            out = V::object();
            auto& members = out.template get_ref<typename V::object_t&>();
            std::string scratch;
            std::string_view key;
            for (bool first = true;; first = false) {
                auto more = next_member(first, key, scratch);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // A repeated key keeps its last value.
                auto& member = members[typename V::string_t(key)];
                if (auto read = read_value_into(member); !read) return read;
            }
        }
    }
    return {};
}

// These two overloads instantiate the template for the plain and the secret tree, whose parsing
// rules are thus the same.
Status TextReader::read_value(Value& out) { return read_value_into(out); }
Status TextReader::read_value(SecretValue& out) { return read_value_into(out); }

// Called after the outermost value. Without it, input such as {} {} would pass as its first value
// alone.
Status TextReader::finish() {
    skip_ws();
    if (pos_ != end_) return std::unexpected(error_at_next("trailing characters"));
    return {};
}

// Only looks: on success the value is still unread and pos_ is on its first byte, ready for the
// matching read method.
Status TextReader::expect(Kind want, std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != want) return std::unexpected(type_error(*kind, expected));
    return {};
}

// Expects pos_ on the first byte of the value that peek() classified as found. A scalar is
// consumed whole, so the position is the end of its token; for a container it is the opening
// bracket, and the contents are not examined.
Error TextReader::type_error(Kind found, std::string_view expected) {
    Status consumed;
    if (found == Kind::Array || found == Kind::Object)
        ++pos_;
    else
        consumed = skip_scalar(found);
    // A malformed token is a syntax error before it is a wrong type.
    if (!consumed) return std::move(consumed.error());
    return error(invalid_type_message(found, expected));
}

}  // namespace corvane::common::json
