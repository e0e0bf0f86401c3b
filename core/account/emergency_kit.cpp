/*
 * Writes a one-page PDF by hand that holds the account's e-mail, its Secret Key, the key
 * derivation costs and a QR code of a restore link, and also offers the e-mail and key as a JSON
 * record. For the PDF, the account file and the key source feed the link, the link becomes a QR
 * matrix, the page is collected in PdfOps as operator lines, and these are wrapped in PDF objects
 * with a cross-reference table. Layout positions count down from the top of the page and are
 * flipped on output, except for filled rectangles, which take PDF coordinates. Text that contains
 * the key is built in secret buffers.
 */
#include "core/account/emergency_kit.hpp"

#include "common/json/record.hpp"
#include "core/account/account_meta.hpp"

#include <qrencode.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "core/account/account_store.hpp"
#include "core/account/context.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::core::account {
namespace {

// Lengths on the page are in PDF points, 1/72 inch, so the margin is about 20 mm.
constexpr float kMargin = 57.0f;
constexpr float kBoxWidth = kPageWidth - 2 * kMargin;

// The QR square: 150 points a side, its lower edge at PDF y 391.89 (top-down y 450).
constexpr float kQrSize = 150.0f;
// With its 150 points the square reaches up to PDF y 541.89, top-down 300, and from x 57 to 207;
// the captions beside it start at 229.
constexpr float kQrBottom = 391.89f;
// Each dark module grows by this much to the right and upwards, so that neighbours overlap and
// smoothing in a viewer shows no light seams between them.
constexpr float kQrOverlap = 0.35f;

// PDF counts y from the lower edge of the page: top-down 74 becomes 767.89 on a page 841.89 high.
float pdf_y(float top_down_y) { return kPageHeight - top_down_y; }

// to_chars ignores the locale, so the decimal separator is a point, as PDF requires; a decimal
// comma would break the operator line.
void append_fixed(common::SecretString& out, float value, int decimals) {
    std::array<char, 64> buffer{};
    // As printf's "%.Nf" of the single-precision value.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed, decimals);
    // A number that does not fit would be left out, but with two decimals the longest finite float
    // needs 43 characters of the 64.
    if (ec == std::errc{}) out.append(std::string_view(buffer.data(), end));
}

template <class Unsigned>
void append_decimal(common::SecretString& out, Unsigned value) {
    // The largest 64-bit value has 20 digits, so 24 characters are enough.
    std::array<char, 24> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec == std::errc{}) out.append(std::string_view(buffer.data(), end));
}

// The text of a string object "( ... )": the fonts are not embedded and use their
// standard encoding, so only printable ASCII is shown as itself.
void append_escaped(common::SecretString& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            // These three have a meaning inside a PDF string; unescaped, a lone parenthesis in an
            // e-mail would shift the end of the string. The text a(b becomes a\(b.
            if (byte == '(' || byte == ')' || byte == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(byte));
            } else if (byte >= 0x20 && byte <= 0x7E) {
                out.push_back(static_cast<char>(byte));
            } else {
                // Control characters, such as a line break, come here.
                out.push_back('?');
            }
            ++p;
            continue;
        }
        // One "?" per character, and per ill-formed part of a text that is not UTF-8.
        const common::Utf8Scan scan = common::scan_utf8(p, end);
        out.push_back('?');
        // A scan of length 0 still advances one byte, so the loop ends on ill-formed text too. A
        // two-byte letter such as é is stepped over whole and gives a single "?".
        p += scan.length == 0 ? 1 : scan.length;
    }
}

// Numbers of an operator line, two decimals each, separated by spaces.
void append_operands(common::SecretString& out, std::initializer_list<float> values) {
    bool first = true;
    for (const float value : values) {
        if (!first) out.push_back(' ');
        append_fixed(out, value, 2);
        first = false;
    }
}

// The texts the libqrencode documentation gives for the errno values it sets.
std::string qr_error_text(int code) {
    switch (code) {
        case ERANGE:
            return "input data is too large";
        case EINVAL:
            return "invalid input object";
        case ENOMEM:
            return "unable to allocate memory for input objects";
        default: {
            char buffer[256];
            // This is the GNU strerror_r: it returns the text, which need not lie in the buffer,
            // so the returned pointer is what counts. It is copied into the string before the
            // buffer goes.
            return ::strerror_r(code, buffer, sizeof buffer);
        }
    }
}

// The matrix spells out the Secret Key, so it is wiped before the encoder frees it.
struct QrFree {
    void operator()(QRcode* code) const noexcept {
        // The matrix has one byte per module, width times width. The pointer itself needs no test,
        // because unique_ptr does not call its deleter on null.
        if (code->data != nullptr && code->width > 0) {
            const auto n = static_cast<std::size_t>(code->width);
            common::secure_wipe(code->data, n * n);
        }
        QRcode_free(code);
    }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

CoreResult<QrPtr> encode_qr(std::string_view link) {
    // The encoder reads a C string: a NUL inside would cut the link short unseen.
    if (link.find('\0') != std::string_view::npos)
        return std::unexpected(CoreError::other("QR encode: the link holds a NUL byte"));
    // A string_view need not end in a NUL, so the encoder gets a copy, held in a secret buffer.
    const common::SecretString terminated(link);
    // Cleared so that a value left by an earlier call is not reported as the encoder's failure.
    errno = 0;
    // Level M, the smallest version that holds the link, segments and mask chosen by
    // the encoder; QR_MODE_8 keeps every byte that is not alphanumeric as it is.
    QrPtr code(QRcode_encodeString(terminated.data(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        // An encoder that fails without setting errno is reported as EINVAL, "invalid input
        // object".
        const int error = errno != 0 ? errno : EINVAL;
        return std::unexpected(CoreError::other("QR encode: " + qr_error_text(error)));
    }
    return code;
}

// Draws the page from top to bottom. A colour stays in force until the next one of its kind, and
// text and QR modules both use the fill colour, so each block sets its own before drawing. The y
// given to a text is its baseline.
void add_content(PdfOps& ops, std::string_view email, std::string_view secret_key,
                 const crypto::KdfParams& kdf, const QRcode& qr, common::Timestamp generated_at) {
    ops.fill_colour(kAccentBlue);
    ops.text(kFontBold, "Corvane Emergency Kit", 24.0f, kMargin, 74.0f);
    ops.fill_colour(kGrey);
    ops.text(kFontRegular, "Keep this document in a secure physical location.", 10.0f, kMargin,
             92.0f);

    ops.fill_colour(kGrey);
    ops.text(kFontBold, "EMAIL", 9.0f, kMargin, 132.0f);
    ops.fill_colour(kBlack);
    ops.text(kFontRegular, email, 13.0f, kMargin, 149.0f);

    ops.stroke_colour(kAccentBlue);
    // The frame spans top-down 168 to 226; its label at 184 and the key at 212 lie inside, 8
    // points in from the left edge.
    ops.rect_stroke(168.0f, 58.0f, 0.8f);
    ops.fill_colour(kGrey);
    ops.text(kFontBold, "SECRET KEY", 9.0f, 65.0f, 184.0f);
    ops.fill_colour(kBlack);
    ops.text(kFontMono, secret_key, 15.0f, 65.0f, 212.0f);

    ops.fill_colour(kGrey);
    ops.text(kFontBold, "ENCRYPTION SETTINGS NEEDED TO UNLOCK (NOTHING TO MEMORIZE)", 9.0f, kMargin,
             262.0f);
    ops.fill_colour(kBlack);
    // A new device must derive with the same three costs, or it gets another master key and cannot
    // unlock, so they are printed beside the key.
    common::SecretString settings("memory = ");
    append_decimal(settings, kdf.memory_kb);
    settings.append(" KiB    iterations = ");
    append_decimal(settings, kdf.iterations);
    settings.append("    parallelism = ");
    append_decimal(settings, kdf.parallelism);
    ops.text(kFontMono, settings, 11.0f, kMargin, 279.0f);

    ops.fill_colour(kBlack);
    const auto n = static_cast<std::size_t>(qr.width);
    draw_qr_modules(ops, qr.width, std::span<const std::uint8_t>(qr.data, n * n));

    ops.fill_colour(kGrey);
    ops.text(kFontRegular, "Scan to auto-fill setup on a new device.", 9.5f, 229.0f, 324.0f);
    ops.text(kFontRegular, "Contains: email, Secret Key, encryption settings.", 9.5f, 229.0f,
             340.0f);
    ops.text(kFontRegular, "Requires master password to unlock.", 9.5f, 229.0f, 356.0f);

    ops.fill_colour(kAccentBlue);
    ops.text(kFontBold, "Reminder", 10.0f, kMargin, 530.0f);
    ops.fill_colour(kBlack);
    constexpr std::string_view kReminders[] = {
        "- Your master password is NOT printed here. Write it below in pen, by hand.",
        "- Without both this Secret Key and your master password, nobody can open your vault.",
        "- Store this sheet in a safe, a safety deposit box, or with a trusted person.",
        "- Anyone who photographs this page can see your Secret Key. Do not share it.",
    };
    // The four lines fall at 550, 566, 582 and 598, clear of the password label at 640; a longer
    // list has to keep that distance.
    float y = 550.0f;
    for (const std::string_view reminder : kReminders) {
        ops.text(kFontRegular, reminder, 9.5f, kMargin, y);
        y += 16.0f;
    }

    ops.fill_colour(kGrey);
    ops.text(kFontBold, "MASTER PASSWORD (write by hand)", 8.5f, kMargin, 640.0f);
    ops.stroke_colour(kGrey);
    ops.rect_stroke(646.0f, 24.0f, 0.5f);

    ops.fill_colour(kGrey);
    // Top-down 823.89 puts the baseline 18 points above the lower edge.
    ops.text(kFontRegular, "Generated: " + common::format_rfc3339_offset(generated_at), 8.0f,
             kMargin, 823.89f);
}

// Objects 1 to 7, the cross-reference table and the trailer around the content stream.
common::SecretString assemble(const common::SecretString& stream) {
    common::SecretString out;
    // The fixed parts around the stream take less than 1024 bytes, so the buffer holding the key
    // need not grow and move.
    out.reserve(stream.size() + 1024);
    // The four bytes above 0x7F in the second line mark the file as binary for programs that would
    // otherwise treat it as text.
    out.append("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");

    common::SecretString length("<< /Length ");
    // The length counts the stream's bytes alone, without the line break written before endstream.
    append_decimal(length, stream.size());
    length.append(" >>\nstream\n");
    length.append(stream);
    length.append("\nendstream");

    // The position gives the object number: entry 0 is object 1, and references such as "7 0 R"
    // rely on it, so a new object in the middle means renumbering them. The last entry is a view
    // of the length buffer, which must stay unchanged until the loop has copied it.
    const std::string_view bodies[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << "
        "/F1 4 0 R /F2 5 0 R /F3 6 0 R >> >> /Contents 7 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold >>",
        length,
    };
    constexpr std::size_t kObjects = std::size(bodies);
    std::array<std::size_t, kObjects> offsets{};
    for (std::size_t i = 0; i < kObjects; ++i) {
        // Taken before the object's number is written, since the table must point at the start of
        // "N 0 obj". The first object starts at 15, after the two header lines.
        offsets[i] = out.size();
        append_decimal(out, i + 1);
        out.append(" 0 obj\n");
        out.append(bodies[i]);
        out.append("\nendobj\n");
    }

    const std::size_t xref = out.size();
    out.append("xref\n0 ");
    // Seven objects and the free entry 0 that heads the table, hence 8.
    append_decimal(out, kObjects + 1);
    out.append("\n0000000000 65535 f \n");
    for (const std::size_t offset : offsets) {
        // An entry has exactly 20 bytes, which lets a reader find it by multiplication: ten
        // digits, then ten characters including the space before the line break. Object 1 gives
        // "0000000015 00000 n". The eleventh character of the buffer is for snprintf's NUL.
        std::array<char, 11> entry{};
        std::snprintf(entry.data(), entry.size(), "%010zu", offset);
        out.append(std::string_view(entry.data(), 10));
        out.append(" 00000 n \n");
    }
    out.append("trailer\n<< /Size ");
    append_decimal(out, kObjects + 1);
    out.append(" /Root 1 0 R >>\nstartxref\n");
    // A reader starts at the end of the file and follows this offset to the word xref, so it was
    // taken before that word was appended.
    append_decimal(out, xref);
    out.append("\n%%EOF\n");
    return out;
}

}  // namespace

void PdfOps::text(std::string_view font, std::string_view text, float size, float x, float y) {
    common::SecretString line("BT /");
    line.append(font);
    line.push_back(' ');
    append_fixed(line, size, 1);
    line.append(" Tf ");
    append_operands(line, {x, pdf_y(y)});
    line.append(" Td (");
    append_escaped(line, text);
    line.append(") Tj ET");
    lines_.push_back(std::move(line));
}

void PdfOps::rect_stroke(float top, float height, float line_width) {
    common::SecretString line;
    append_operands(line, {line_width});
    line.append(" w ");
    // The re operator takes the lower left corner, so the flip is applied to top plus height: 168
    // and 58 give 615.89.
    append_operands(line, {kMargin, pdf_y(top + height), kBoxWidth, height});
    line.append(" re S");
    lines_.push_back(std::move(line));
}

void PdfOps::fill_colour(Rgb colour) {
    common::SecretString line;
    append_operands(line, {colour.r, colour.g, colour.b});
    line.append(" rg");
    lines_.push_back(std::move(line));
}

// RG sets the colour of outlines, which PDF keeps apart from the fill colour of rg; changing one
// leaves the other as it was.
void PdfOps::stroke_colour(Rgb colour) {
    common::SecretString line;
    append_operands(line, {colour.r, colour.g, colour.b});
    line.append(" RG");
    lines_.push_back(std::move(line));
}

// The y is the lower edge in PDF coordinates and is not flipped here, unlike in the text and
// outline methods.
void PdfOps::rect_fill(float x, float pdf_y_lower, float width, float height) {
    common::SecretString line;
    append_operands(line, {x, pdf_y_lower, width, height});
    line.append(" re f");
    lines_.push_back(std::move(line));
}

common::SecretString PdfOps::stream() const {
    std::size_t size = 0;
    for (const auto& line : lines_) size += line.size() + 1;
    common::SecretString out;
    // Reserved in one go, so that the joined text, which holds the key, is not moved while it
    // grows. Three lines of 10 characters reserve 33 and fill 32.
    out.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i != 0) out.push_back('\n');
        out.append(lines_[i]);
    }
    return out;
}

void draw_qr_modules(PdfOps& ops, int n, std::span<const std::uint8_t> modules) {
    if (n <= 0) return;
    const auto side = static_cast<std::size_t>(n);
    // A matrix shorter than n times n draws nothing, rather than being read past its end.
    if (modules.size() < side * side) return;
    // With 25 modules a side, each is 6 points wide and drawn 6.35 wide.
    const float s = kQrSize / static_cast<float>(n);
    const float extent = s + kQrOverlap;
    for (std::size_t r = 0; r < side; ++r) {
        // Row 0 is the top of the code while PDF y grows upwards, so rows are counted from the
        // bottom: with 25 modules, row 0 lies at 391.89 + 6 * 24 = 535.89.
        const float y = kQrBottom + s * static_cast<float>(side - 1 - r);
        for (std::size_t c = 0; c < side; ++c) {
            // In libqrencode's matrix only the lowest bit says dark or light; the others describe
            // the kind of module and must be masked off.
            if ((modules[r * side + c] & 1u) == 0) continue;
            ops.rect_fill(kMargin + s * static_cast<float>(c), y, extent, extent);
        }
    }
}

common::SecretString url_encode(std::string_view text) {
    return common::percent_encode_secret(text);
}

common::SecretString restore_link(std::string_view email, std::string_view secret_key,
                                  const crypto::KdfParams& kdf) {
    common::SecretString link("corvane://restore?email=");
    // Percent-encoding writes a byte as up to three characters, hence the factor 3.
    link.reserve(64 + 3 * (email.size() + secret_key.size()));
    // Both values are encoded, so that a character such as "&" in the e-mail does not end its
    // parameter early.
    link.append(url_encode(email));
    link.append("&sk=");
    link.append(url_encode(secret_key));
    link.append("&kdf_mem=");
    append_decimal(link, kdf.memory_kb);
    link.append("&kdf_iter=");
    append_decimal(link, kdf.iterations);
    link.append("&kdf_par=");
    append_decimal(link, kdf.parallelism);
    return link;
}

// The link comes from the caller and is not compared with the other arguments, so it must be made
// from the same e-mail, key and costs as the page shows.
CoreResult<common::SecretBytes> build_emergency_kit_pdf(std::string_view email,
                                                        std::string_view secret_key,
                                                        const crypto::KdfParams& kdf,
                                                        std::string_view restore_link,
                                                        common::Timestamp generated_at) {
    // Encoding is the one step here that can report a failure, so it runs before anything is
    // drawn.
    auto qr = encode_qr(restore_link);
    if (!qr) return std::unexpected(std::move(qr.error()));
    PdfOps ops;
    add_content(ops, email, secret_key, kdf, **qr, generated_at);
    const common::SecretString file = assemble(ops.stream());
    return common::SecretBytes(file.bytes());
}

CoreResult<common::SecretBytes> account_emergency_kit_pdf(const AccountContext& context) {
    auto meta = context.store().load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    // Without a key in the keychain, the one held for this unlocked session: the kit is
    // offered beside a new Secret Key that a desktop without a keyring could not keep.
    auto secret_key = context.secret_keys->find(meta->email, context.session->generation());
    if (!secret_key) return std::unexpected(CoreError::other(std::move(secret_key.error())));
    // A missing key is an error here, whereas the record below puts a notice in its place.
    if (!*secret_key)
        return std::unexpected(
            CoreError::secret_key_not_found(std::string(kSecretKeyMissingForKit)));
    const common::SecretString link = restore_link(meta->email, **secret_key, meta->kdf_params);
    // The date printed comes from the session's clock.
    return build_emergency_kit_pdf(meta->email, **secret_key, meta->kdf_params, link,
                                   context.session->clock()->now());
}

CoreResult<EmergencyKit> emergency_kit_record(const AccountStore& store,
                                              const SecretKeyLookup& lookup,
                                              common::Timestamp now) {
    auto meta = store.load();
    if (!meta) return std::unexpected(CoreError::other(std::move(meta.error())));
    auto secret_key = lookup(meta->email);
    if (!secret_key) return std::unexpected(CoreError::other(std::move(secret_key.error())));
    // Without a stored key, secret_key_display carries a fixed notice instead, so a reader must
    // not assume that the field parses as a Secret Key.
    return EmergencyKit{.created_at = common::format_rfc3339_offset(now),
                        .email = meta->email,
                        .secret_key_display = *secret_key
                                                  ? std::move(**secret_key)
                                                  : common::SecretString(kSecretKeyNotStored)};
}

// Stands in the namespace of EmergencyKit, where argument-dependent lookup finds it through the
// type_identity argument. The quoted names are the JSON member names, independent of the C++
// fields.
constexpr auto json_record(std::type_identity<EmergencyKit>) {
    namespace j = common::json;
    return j::record<EmergencyKit>(
        "EmergencyKit", j::required("created_at", &EmergencyKit::created_at),
        j::required("email", &EmergencyKit::email),
        j::required("secret_key_display", &EmergencyKit::secret_key_display));
}

}  // namespace corvane::core::account

CORVANE_JSON_DEFINE_CODEC(corvane::core::account::EmergencyKit);
