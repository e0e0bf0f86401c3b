/*
 * Finds the host of a URL text by the steps a browser takes, and for web URLs also the port and
 * the path in normal form. Both public parsers first clean the text, then read the scheme, which
 * decides how slashes, backslashes and the host are treated. The authority is cut down to its host
 * part and goes to parse_host, which picks the IPv6, opaque or domain reader; a domain whose last
 * label looks numeric is then read again as IPv4. Helpers report refusal as nullopt, and the
 * public functions turn that into a failure result or an empty optional. The one state shared
 * between calls is the ICU object, opened on first need.
 */
#include "vault/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/secret.hpp"
#include "vault/unicode_text.hpp"

namespace corvane::vault {
namespace {

using Kind = UrlHost::Kind;

// The three makers leave has_scheme false; parse_url_host sets it once the scheme and its colon
// have been read.
UrlHost failure() { return {}; }
UrlHost no_host() { return {.kind = Kind::no_host, .host = {}}; }
UrlHost host_of(std::string host) { return {.kind = Kind::host, .host = std::move(host)}; }

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: is_hex(c) holds. Any other character falls through to the last line and gives a
// meaningless number.
int hex_value(char c) noexcept {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Folds A to Z alone, whatever the locale, so bytes of a multi-byte UTF-8 character pass through
// unchanged.
char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The comparison is exact, so the scheme must be lower-cased before the call, as both public
// parsers do.
bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Bytes from 0x80 up are not listed: parse_opaque_host percent-encodes them, while domains have
// been turned into ASCII before they are tested.
bool is_forbidden_host_code_point(char c) noexcept {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) noexcept {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the <= 0x1F test as a
    // control; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    // Percent-decoding happens once, so a '%' still present here is refused: "%2541" decodes to
    // "%41" and goes no further.
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The text with each ill-formed sequence replaced by U+FFFD, one per maximal
// subpart (as sanitize_utf8 does), appended to wiping memory.
void append_sanitized_utf8(std::string_view text, common::SecretString& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // A genuine U+FFFD in the text takes this branch too, and gets back the same three bytes
        // it had.
        if (next_code_point(text, pos) == U'\uFFFD') {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
}

// Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere,
// as a browser does with a pasted address. Ill-formed UTF-8 reads as U+FFFD. The
// common clean text is only viewed, not copied; a text that must change is copied
// into wiping memory only, since a URL may carry a user name and password.
std::string_view clean_input(std::string_view text, common::SecretString& storage) {
    // The returned view points into either text or storage, so the caller must keep both alive
    // while using it.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string_view view = text.substr(begin, end - begin);
    bool plain = true;
    for (char c : view) {
        const auto u = static_cast<unsigned char>(c);
        // A non-ASCII byte also ends the quick path, because the text then has to be checked as
        // UTF-8.
        if (c == '\t' || c == '\n' || c == '\r' || u >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) return view;
    common::SecretString joined;
    joined.reserve(view.size());
    for (char c : view) {
        if (c != '\t' && c != '\n' && c != '\r') joined.push_back(c);
    }
    // The check comes after tabs and newlines are gone, so bytes that a line break had separated
    // are judged as one sequence.
    if (is_valid_utf8(joined.view())) {
        storage = std::move(joined);
    } else {
        storage.clear();
        append_sanitized_utf8(joined.view(), storage);
    }
    return storage.view();
}

// --- IPv4 -------------------------------------------------------------------

// One dotted part: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values past
// 2^32 are clamped; every caller rejects them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // An empty part is no number, which makes parse_ipv4 refuse "1..2".
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        // Nothing need follow the prefix: "0x" leaves an empty part, skips the loop and yields 0.
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Clamping after each digit keeps the next product far below 64 bits, so a very long part
        // cannot wrap round to a small, valid-looking number. The clamped value still fails the
        // largest limit in parse_ipv4, which is 2^32.
        if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 32;
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, and only the last
// label counts.
bool ends_in_a_number(std::string_view host) {
    std::string_view rest = host;
    if (rest.ends_with('.')) rest.remove_suffix(1);
    const auto dot = rest.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::string_view rest = host;
    if (rest.ends_with('.') && rest.size() > 1) rest.remove_suffix(1);
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        // Tested before the store, so a fifth part can never be written past the array.
        if (count == 4) return std::nullopt;
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part may use 5 - count bytes: with four parts the limit is 256, with two 2^24, with
    // one 2^32. The loop above has run at least once, so count is not zero here or in the index
    // below.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= last_limit) return std::nullopt;
    std::uint64_t address = numbers[count - 1];
    // The leading parts take the bytes from the top down: part 0 is shifted by 24 bits, part 1 by
    // 16, part 2 by 8.
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view input) {
    // The input comes without its brackets, and the result has them added. piece is the index of
    // the next 16-bit group to fill; compress is the index just after the "::", or -1 when none
    // has been seen.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end gives '\0', so looking ahead needs no bounds test. The end itself is
    // judged by position through eof, so a real NUL byte in the input is not taken for it.
    auto at = [&](std::size_t i) -> char { return i < n ? input[i] : '\0'; };
    const auto eof = [&] { return p >= n; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" itself uses up one piece, left at zero, so it stands for at least one group.
        ++piece;
        compress = piece;
    }
    while (!eof()) {
        // This guard keeps the writes to address further down within its eight entries.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" is refused, since the zeros could then be shared out in more than one
            // way.
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (!eof() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal turn out to start a dotted IPv4 tail, so the
            // position goes back and they are read again as decimal.
            p -= length;
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_digit(at(p))) return std::nullopt;
                while (!eof() && is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    // Checked at each digit, so the number never grows beyond four digits before
                    // it is refused.
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece, the first moving up to the high byte: "1.2"
                // gives 1 * 0x100 + 2 = 0x0102. The piece index therefore advances only after the
                // second and fourth number.
                address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
                    address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop runs to the end of the input, so the IPv4 tail is the last thing an
            // address can hold.
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // A single colon at the end is refused. "1::" is not caught, because a second colon
            // still follows the first one here.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end of the address, last one first, leaving zeros in
    // the gap. For "::1", compress is 1 and piece is 2, so one swap exchanges address[7] and
    // address[1] and the 1 lands in the last place. Without "::", all eight pieces must have been
    // given.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs, and starting best_length at 1
        // leaves a lone zero piece written as "0".
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A run that is not at the start follows a piece that has already written its colon,
            // so one more completes the "::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        const unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written in any case, so 0x00a0
            // becomes "a0" and 0 becomes "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// --- Domains ----------------------------------------------------------------

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // An escape that is cut short or not hexadecimal is copied as it stands: "%4" at the end
        // stays "%4". The output is not scanned again.
        if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) &&
            is_hex(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

const UIDNA* uts46() {
    // Nontransitional processing with the Bidi and ContextJ checks and without the
    // STD3 rules, as browsers use; the ICU object is immutable and thread-safe.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        // The initialiser runs once, so a failed open is remembered as nullptr: domains that need
        // IDNA are then refused for the life of the process, while plain ASCII ones still work.
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// Tells whether a domain has to go through ICU: it does when it holds a non-ASCII byte or a label
// beginning with "xn--" in either case, since such a label has to be decoded and checked.
bool needs_idna(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    std::size_t start = 0;
    // After a trailing dot start equals domain.size(), where substr still gives an empty label and
    // find returns npos, which ends the loop.
    while (start <= domain.size()) {
        const auto dot = domain.find('.', start);
        const std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// Length checks (VerifyDnsLength) and hyphen checks (CheckHyphens) are off for
// URLs; ICU always runs them, so their findings are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's ASCII form of `domain` in `out`, and the errors it found that URLs do not
// ignore; nullopt when ICU could not run at all.
std::optional<std::uint32_t> idna_to_ascii(const UIDNA* idna, std::string_view domain,
                                           std::string& out) {
    // A first guess at the size that is meant to avoid a second call; when it is too small, ICU
    // reports the length needed and the loop runs once more with that.
    out.assign(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        // ICU reports broken naming rules in info.errors while status still says success, so both
        // must be looked at. out is filled even when errors are returned, and domain_to_ascii
        // relies on that for its second Bidi check.
        return static_cast<std::uint32_t>(info.errors) & ~kIgnoredIdnaErrors;
    }
    return std::nullopt;
}

bool is_digit_label(std::string_view label) noexcept {
    if (label.empty()) return false;
    for (char c : label) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// ICU holds a label of ASCII digits alone that stands beside a right-to-left label
// ("1.ي") to the Bidi rule's first condition, and refuses the name; the URL
// parsers of browsers accept it ("1.xn--mhb"). When the Bidi rule is ICU's only
// complaint, the name is checked again with each such label stood in for by a
// letter, so that every other label is still held to the rule. A digit label at the
// end is refused later all the same, as a malformed IPv4 address.
bool bidi_holds_beside_digit_labels(const UIDNA* idna, std::string_view ascii) {
    std::string stand_in;
    stand_in.reserve(ascii.size());
    bool replaced = false;
    std::size_t start = 0;
    while (true) {
        const auto dot = ascii.find('.', start);
        const std::string_view label = ascii.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (is_digit_label(label)) {
            stand_in.push_back('a');
            replaced = true;
        } else {
            stand_in.append(label);
        }
        if (dot == std::string_view::npos) break;
        stand_in.push_back('.');
        start = dot + 1;
    }
    // With no digit label to blame, ICU's complaint stands, and a second run would only repeat it.
    if (!replaced) return false;
    std::string out;
    const auto errors = idna_to_ascii(idna, stand_in, out);
    return errors && *errors == 0;
}

// Returns the lower-case ASCII form of a domain that is already valid UTF-8, or nullopt when it
// cannot be a host.
std::optional<std::string> domain_to_ascii(std::string domain) {
    std::string result;
    if (!needs_idna(domain)) {
        // For plain ASCII without punycode labels the mapping is lower-casing alone.
        result = std::move(domain);
        for (char& c : result) c = ascii_lower(c);
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr) return std::nullopt;
        const auto errors = idna_to_ascii(idna, domain, result);
        if (!errors) return std::nullopt;
        if (*errors != 0 &&
            !(*errors == UIDNA_ERROR_BIDI && bidi_holds_beside_digit_labels(idna, result))) {
            return std::nullopt;
        }
    }
    // The mapping can remove characters altogether, so a name that was not empty, such as a lone
    // soft hyphen, may end up empty.
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        // Tested after the mapping because that can produce forbidden characters: the full-width
        // percent sign U+FF05 becomes '%'.
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    }
    return result;
}

// Hosts of other schemes are neither decoded nor lower-cased. Existing escapes stay, since '%' is
// not forbidden here, and controls and non-ASCII bytes are encoded: the bytes C3 A9 become
// "%C3%A9".
std::optional<std::string> parse_opaque_host(std::string_view input) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x1F || u >= 0x7F) {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The caller has already removed user info and port. Brackets mean IPv6 under any scheme; the
// domain and IPv4 rules apply to special schemes only.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) return parse_opaque_host(input);
    std::string domain =
        input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
    // Decoding can create ill-formed bytes even though the input was cleaned: "%FF" turns into a
    // lone 0xFF.
    if (!is_valid_utf8(domain)) domain = sanitize_utf8(domain);
    auto ascii = domain_to_ascii(std::move(domain));
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- URL states up to the port ----------------------------------------------

bool ends_authority(char c, bool special) noexcept {
    return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

UrlHost parse_authority(std::string_view in, std::size_t p, bool special) {
    std::size_t end = p;
    while (end < in.size() && !ends_authority(in[end], special)) ++end;
    const std::string_view authority = in.substr(p, end - p);
    const auto at = authority.rfind('@');
    const std::string_view host_and_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (at != std::string_view::npos && host_and_port.empty()) return failure();

    // The port starts at the first colon outside brackets; the colons within "[::1]" belong to the
    // address.
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
        const char c = host_and_port[i];
        if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    const std::string_view host_text = host_and_port.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host_text.empty()) return failure();
        std::uint32_t port = 0;
        for (char c : host_and_port.substr(colon + 1)) {
            if (!is_digit(c)) return failure();
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return failure();
        }
    } else if (host_text.empty()) {
        return special ? failure() : host_of({});
    }
    auto host = parse_host(host_text, special);
    if (!host) return failure();
    return host_of(std::move(*host));
}

bool is_windows_drive_letter(std::string_view text) noexcept {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

UrlHost parse_file(std::string_view in, std::size_t p) {
    const auto slash = [&](std::size_t i) {
        return i < in.size() && (in[i] == '/' || in[i] == '\\');
    };
    if (!slash(p) || !slash(p + 1)) return host_of({});
    p += 2;
    std::size_t end = p;
    while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#')
        ++end;
    const std::string_view buffer = in.substr(p, end - p);
    if (buffer.empty() || is_windows_drive_letter(buffer)) return host_of({});
    auto host = parse_host(buffer, true);
    if (!host) return failure();
    // The host is already lower-case at this point, so "LOCALHOST" is treated as empty too.
    if (*host == "localhost") return host_of({});
    return host_of(std::move(*host));
}

// --- Path of a special URL -------------------------------------------------

std::string_view default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

// '%' is not in the set, so escapes already in the path are kept and not encoded twice, while a
// space becomes "%20".
bool in_path_encode_set(unsigned char u) noexcept {
    if (u <= 0x1F || u >= 0x7F) return true;
    switch (u) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// The second argument must already be lower-case, as only the first is folded.
bool equals_lower(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

bool is_single_dot(std::string_view segment) noexcept {
    return segment == "." || equals_lower(segment, "%2e");
}

// A dot written as "%2e" counts like a plain one, so escaping cannot keep a ".." segment from
// being resolved.
bool is_double_dot(std::string_view segment) noexcept {
    return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
           equals_lower(segment, "%2e%2e");
}

// The path of a special URL from `p` to the query or fragment, serialised.
std::string parse_special_path(std::string_view in, std::size_t p) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> segments;
    // The first slash opens the path and does not end a segment, so it is skipped; otherwise "/a"
    // would come out as "//a".
    if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
    std::string buffer;
    for (;; ++p) {
        const bool end = p >= in.size() || in[p] == '?' || in[p] == '#';
        if (end || in[p] == '/' || in[p] == '\\') {
            if (is_double_dot(buffer)) {
                // A ".." with nothing left to remove is dropped, so a path cannot climb above its
                // root.
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves an empty segment to keep the final slash:
                // "/a/b/.." becomes "/a/". An empty path likewise yields one empty segment, so the
                // result is "/" at the least.
                if (end) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (end) segments.emplace_back();
            } else {
                segments.push_back(std::move(buffer));
            }
            // push_back may have moved from buffer, which leaves its content unspecified; clearing
            // it makes it usable for the next segment.
            buffer.clear();
            if (end) break;
            continue;
        }
        const auto u = static_cast<unsigned char>(in[p]);
        if (in_path_encode_set(u)) {
            buffer.push_back('%');
            buffer.push_back(kHex[u >> 4]);
            buffer.push_back(kHex[u & 0xF]);
        } else {
            buffer.push_back(in[p]);
        }
    }
    std::string out;
    for (const auto& segment : segments) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

}  // namespace

// The scheme scan is repeated in parse_web_url, so a change to what counts as a scheme belongs in
// both places.
UrlHost parse_url_host(std::string_view text) {
    common::SecretString storage;
    const std::string_view in = clean_input(text, storage);
    if (in.empty() || !is_alpha(in[0])) return failure();
    std::size_t p = 1;
    while (p < in.size() &&
           (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
        ++p;
    if (p >= in.size() || in[p] != ':') return failure();
    std::string scheme(in.substr(0, p));
    for (char& c : scheme) c = ascii_lower(c);
    ++p;
    // Stays as the answer for a scheme that is not special and has no "//" after it, such as
    // "mailto:a@b".
    UrlHost result = no_host();
    if (scheme == "file") {
        result = parse_file(in, p);
    } else if (is_special_scheme(scheme)) {
        while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
        // Any number of slashes, even none, may come before the authority of a special URL, so
        // "https:example.com" has the host example.com.
        result = parse_authority(in, p, true);
    } else if (p + 1 < in.size() && in[p] == '/' && in[p + 1] == '/') {
        result = parse_authority(in, p + 2, false);
    }
    // Set last because the assignments above replace the whole result. The early returns leave it
    // false, which tells a text without a scheme from a bad URL.
    result.has_scheme = true;
    return result;
}

std::string WebUrl::without_query() const {
    std::string out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
    return out + path;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
    common::SecretString storage;
    const std::string_view in = clean_input(text, storage);
    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    std::size_t p = 1;
    while (p < in.size() &&
           (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.'))
        ++p;
    if (p >= in.size() || in[p] != ':') return std::nullopt;
    WebUrl url;
    url.scheme = std::string(in.substr(0, p));
    for (char& c : url.scheme) c = ascii_lower(c);
    if (!is_special_scheme(url.scheme) || url.scheme == "file") return std::nullopt;
    ++p;
    while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

    std::size_t end = p;
    while (end < in.size() && !ends_authority(in[end], true)) ++end;
    const std::string_view authority = in.substr(p, end - p);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        url.has_credentials = !userinfo.empty() && userinfo != ":";
    }
    const std::string_view host_and_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size(); ++i) {
        const char c = host_and_port[i];
        if (c == ':' && !inside_brackets) {
            colon = i;
            break;
        }
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    const std::string_view host_text = host_and_port.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        std::uint32_t port = 0;
        const std::string_view digits = host_and_port.substr(colon + 1);
        for (char c : digits) {
            if (!is_digit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        // Writing the number back drops leading zeros, which must happen before the comparison
        // below: "0443" under https becomes "443" and is then cleared as the default.
        if (!digits.empty()) url.port = std::to_string(port);
        if (url.port == default_port(url.scheme)) url.port.clear();
    }
    auto host = parse_host(host_text, true);
    if (!host || host->empty()) return std::nullopt;
    url.host = std::move(*host);
    url.path = parse_special_path(in, end);
    return url;
}

}  // namespace corvane::vault
