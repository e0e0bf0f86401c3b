#include "common/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json/plain_bytes.hpp"
#include "common/json/value.hpp"
#include "common/utf8.hpp"

namespace corvane::common::json {
namespace {

// U+FFFD stands for each ill-formed part of a text: the text may come from
// anywhere (a file in a legacy encoding), and a record whose JSON the reader
// refuses could never be opened again.

#if !defined(__SSE2__)
// Whether none of the eight bytes of `word` needs a look: no control character, quote,
// backslash or non-ASCII byte. A borrow out of a byte that does need one can only mark
// the bytes above it too, so the answer is exact.
inline bool plain8(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t control = word - kOnes * 0x20;
    const std::uint64_t quote = (word ^ (kOnes * '"')) - kOnes;
    const std::uint64_t backslash = (word ^ (kOnes * '\\')) - kOnes;
    return ((word | control | quote | backslash) & kHigh) == 0;
}
#endif

// Writes the byte at `p`, which needs a look, and moves past it: escaped, copied
// whole when it starts a well-formed character (which may end past `stop`, up to
// `end`), else replaced. At most six bytes are written for each byte read.
inline char* write_special(char* o, const char*& p, const char* const end) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
        o[0] = '\\';
        o[1] = static_cast<char>(c);
        ++p;
        return o + 2;
    }
    if (c >= 0x80) {
        const Utf8Scan scan = scan_utf8(p, end);
        if (scan.result == Utf8Scan::Result::Valid) {
            std::memcpy(o, p, scan.length);
            p += scan.length;
            return o + scan.length;
        }
        std::memcpy(o, kReplacementUtf8.data(), kReplacementUtf8.size());
        p += scan.length == 0 ? 1 : scan.length;
        return o + kReplacementUtf8.size();
    }
    ++p;
    *o++ = '\\';
    switch (c) {
        case '\b':
            *o++ = 'b';
            break;
        case '\t':
            *o++ = 't';
            break;
        case '\n':
            *o++ = 'n';
            break;
        case '\f':
            *o++ = 'f';
            break;
        case '\r':
            *o++ = 'r';
            break;
        default:
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xF];
    }
    return o;
}

// Writes the escaped form of [p, stop) at `o` and returns the end; a character that
// starts before `stop` is taken whole, reading up to `end`. The room at `o` is at
// least six bytes per byte still to come and a few more, so a whole sixteen-byte
// store always fits while sixteen bytes are left.
char* write_escaped(char* o, const char*& p, const char* const stop, const char* const end) {
#if defined(__SSE2__)
    // While two blocks are left, each block is looked at once and its marked bytes
    // are taken from the mask in turn: text full of quotes (an item's history is
    // JSON) would otherwise wait on a new load and mask after every escape. The
    // plain bytes before a marked one are copied with one sixteen-byte store,
    // which stays readable because a second block follows.
    while (stop - p >= 32) {
        const char* const base = p;
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
        unsigned mask = detail::not_plain16(bytes);
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
            o += 16;
            p += 16;
            continue;
        }
        const char* const block_end = base + 16;
        do {
            const char* const q = base + __builtin_ctz(mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            o += q - p;
            p = q;
            o = write_special(o, p, end);
            // A character may run past the block: the next block starts after it.
            if (p >= block_end) break;
            mask &= ~0U << (p - base);
        } while (mask != 0);
        if (p < block_end) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            o += block_end - p;
            p = block_end;
        }
    }
#endif
    while (p < stop) {
#if defined(__SSE2__)
        // The last blocks: up to the first byte that needs a look.
        if (stop - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned mask = detail::not_plain16(bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
            const int plain = mask == 0 ? 16 : __builtin_ctz(mask);
            o += plain;
            p += plain;
            if (mask == 0) continue;
        }
#else
        if (stop - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (plain8(word)) {
                std::memcpy(o, p, 8);
                o += 8;
                p += 8;
                continue;
            }
        }
#endif
        if (detail::kPlainByte[static_cast<unsigned char>(*p)]) {
            *o++ = *p++;
            continue;
        }
        o = write_special(o, p, end);
    }
    return o;
}

// The text in chunks, each written straight into room made for its worst case (six
// bytes for each control character), so the output grows a few times per text and
// not once per escape.
template <class Out>
void append_escaped(Out& out, std::string_view text) {
    constexpr std::size_t kChunk = 4096;
    constexpr std::size_t kWorstPerByte = 6;
    // A character begun inside a chunk may end up to three bytes past it; an
    // ill-formed one is replaced by three bytes.
    constexpr std::size_t kSlack = 8;
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const std::size_t left = static_cast<std::size_t>(end - p);
        const char* const stop = p + (left < kChunk ? left : kChunk);
        const std::size_t before = out.size();
        const std::size_t room = static_cast<std::size_t>(stop - p) * kWorstPerByte + kSlack;
        out.resize_and_overwrite(before + room, [&](char* buffer, std::size_t) {
            return static_cast<std::size_t>(write_escaped(buffer + before, p, stop, end) - buffer);
        });
    }
    out.push_back('"');
}

// Text that needs no escaping, in quotes, then `tail`: written in one step.
template <class Out>
void append_quoted(Out& out, std::string_view text, std::string_view tail) {
    const std::size_t before = out.size();
    const std::size_t after = before + text.size() + 2 + tail.size();
    // GCC 12 hands the callback the grown capacity rather than the size asked for.
    out.resize_and_overwrite(after, [&](char* o, std::size_t) {
        o += before;
        *o++ = '"';
        if (!text.empty()) std::memcpy(o, text.data(), text.size());
        o += text.size();
        *o++ = '"';
        if (!tail.empty()) std::memcpy(o, tail.data(), tail.size());
        return after;
    });
}

}  // namespace

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::Pretty) newline_indent();
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    levels_.push_back({true});
}

void Writer::close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (style_ == Style::Pretty && !level.empty) newline_indent();
    out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    // A key is placed like a value; the value after it then takes no separator.
    before_value();
    append_escaped(out_, name);
    out_.push_back(':');
    if (style_ == Style::Pretty) out_.push_back(' ');
    after_key_ = true;
}

void Writer::plain_key(std::string_view name) {
    before_value();
    append_quoted(out_, name, style_ == Style::Pretty ? ": " : ":");
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_.append("null", 4);
}

void Writer::boolean(bool value) {
    before_value();
    if (value)
        out_.append("true", 4);
    else
        out_.append("false", 5);
}

template <class Number>
void Writer::decimal(Number value) {
    before_value();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void Writer::integer(std::int64_t value) { decimal(value); }
void Writer::unsigned_integer(std::uint64_t value) { decimal(value); }

void Writer::floating(double value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    before_value();
    char digits[40];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
    out_.append(text.data(), text.size());
    if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0", 2);
}

void Writer::string(std::string_view text) {
    before_value();
    append_escaped(out_, text);
}

void Writer::plain_string(std::string_view text) {
    before_value();
    append_quoted(out_, text, {});
}

template <class V>
void Writer::generic(const V& value) {
    switch (value.type()) {
        case V::value_t::null:
        case V::value_t::discarded:
        case V::value_t::binary:
            null();
            break;
        case V::value_t::boolean:
            boolean(value.template get<bool>());
            break;
        case V::value_t::number_integer:
            integer(value.template get<std::int64_t>());
            break;
        case V::value_t::number_unsigned:
            unsigned_integer(value.template get<std::uint64_t>());
            break;
        case V::value_t::number_float:
            floating(value.template get<double>());
            break;
        case V::value_t::string:
            string(value.template get_ref<const typename V::string_t&>());
            break;
        case V::value_t::array:
            begin_array();
            for (const auto& element : value) generic(element);
            end_array();
            break;
        case V::value_t::object:
            // The object keeps its keys in byte order, so they are written that way.
            begin_object();
            for (const auto& [name, member] :
                 value.template get_ref<const typename V::object_t&>()) {
                key(name);
                generic(member);
            }
            end_object();
            break;
    }
}

void Writer::value(const Value& value) { generic(value); }
void Writer::value(const SecretValue& value) { generic(value); }

Writer::~Writer() {
    // A short text lives inside the string object, where the allocator never wipes.
    secure_wipe(out_.data(), out_.capacity());
}

void Writer::reset() noexcept {
    secure_wipe(out_.data(), out_.capacity());
    out_.clear();
    levels_.clear();
}

SecretString Writer::take_secret() {
    SecretString text;
    text.storage() = std::move(out_);
    reset();
    return text;
}

std::string Writer::take_string() {
    std::string text(out_.data(), out_.size());
    reset();
    return text;
}

}  // namespace corvane::common::json
