// The emergency kit: a one-page A4 PDF that the user prints and keeps, with the account's
// e-mail, its Secret Key, the key-derivation settings and a QR code of the restore link
// that fills in the sign-in form on a new device. The master password is never printed.
// The document is written byte by byte: content stream, seven fixed objects and the
// cross-reference table computed while writing; only the QR module matrix comes from the
// encoder.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "core/core_error.hpp"
#include "crypto/kdf_params.hpp"

namespace corvane::core::account {

struct AccountContext;
class AccountStore;

// Standard Type 1 fonts of the page (not embedded): Helvetica, Helvetica-Bold and
// Courier-Bold, under the resource names of the page object.
inline constexpr std::string_view kFontRegular = "F1";
inline constexpr std::string_view kFontBold = "F2";
inline constexpr std::string_view kFontMono = "F3";

inline constexpr float kPageWidth = 595.28f;
inline constexpr float kPageHeight = 841.89f;

struct Rgb {
    float r, g, b;
};
inline constexpr Rgb kAccentBlue{0.14f, 0.39f, 0.92f};
inline constexpr Rgb kGrey{0.45f, 0.45f, 0.48f};
inline constexpr Rgb kBlack{0.00f, 0.00f, 0.00f};

// The content stream, one drawing operation a line. Positions are given with y measured
// down from the top edge, as the layout is drawn; each line turns them into PDF y
// (841.89 - y, single precision). The lines hold the Secret Key, in text and in the QR
// modules, so they live in wiping buffers.
class PdfOps {
public:
    // "BT /F1 10.0 Tf 57.00 749.89 Td (text) Tj ET". "(", ")" and "\" are escaped; every
    // character outside space to "~" is printed as one "?" (the fonts are not embedded).
    void text(std::string_view font, std::string_view text, float size, float x, float y);
    // A stroked box from x 57 across the page less 57 on each side.
    void rect_stroke(float top, float height, float line_width);
    void fill_colour(Rgb colour);
    void stroke_colour(Rgb colour);
    // A filled square in PDF coordinates (y up from the lower edge), for the QR modules.
    void rect_fill(float x, float pdf_y, float width, float height);

    const std::vector<common::SecretString>& lines() const noexcept { return lines_; }
    // The lines joined with single line feeds, none after the last.
    common::SecretString stream() const;

private:
    std::vector<common::SecretString> lines_;
};

// Draws the dark modules of an n x n QR matrix (row 0 on top, one byte a module, dark
// when bit 0 is set) into the 150-point square whose top-left corner is at x 57, y 300
// (top-down); each module overlaps its right and upper neighbours by 0.35 points so that
// no hairline gaps show.
void draw_qr_modules(PdfOps& ops, int n, std::span<const std::uint8_t> modules);

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex),
// byte by byte for multi-byte UTF-8 characters.
common::SecretString url_encode(std::string_view text);

// "corvane://restore?email={}&sk={}&kdf_mem={}&kdf_iter={}&kdf_par={}", with the e-mail
// and the Secret Key text encoded by url_encode and the three numbers in decimal.
common::SecretString restore_link(std::string_view email, std::string_view secret_key,
                                  const crypto::KdfParams& kdf);

// The whole PDF. The Secret Key text is printed exactly as given (the keychain's display
// form); the algorithm of `kdf` is not printed. The "Generated:" line gives
// `generated_at`. The only failure is other "QR encode: {}", when the link does not fit
// in a QR code.
CoreResult<common::SecretBytes> build_emergency_kit_pdf(std::string_view email,
                                                        std::string_view secret_key,
                                                        const crypto::KdfParams& kdf,
                                                        std::string_view restore_link,
                                                        common::Timestamp generated_at);

inline constexpr std::string_view kSecretKeyMissingForKit =
    "SecretKey not found in Keychain \u2014 cannot export Emergency Kit";

// The kit of the account of `context`: the e-mail and key-derivation settings of
// "account.json", the Secret Key of the keychain, else the one held for the current
// session. Blocking (the account file, the keychain). A file or keychain failure is other
// with its text; no key at all is secret_key_not_found with kSecretKeyMissingForKit.
CoreResult<common::SecretBytes> account_emergency_kit_pdf(const AccountContext& context);

// The emergency kit record the settings show: keys in alphabetical order.
struct EmergencyKit {
    std::string created_at;
    std::string email;
    common::SecretString secret_key_display;
};

// What the record shows when this device's keychain has no Secret Key.
inline constexpr std::string_view kSecretKeyNotStored = "\u26a0\ufe0f Not stored on this device";

// Where the record reads the Secret Key of an e-mail address (the keychain's own text on
// failure).
using SecretKeyLookup =
    std::function<std::expected<std::optional<common::SecretString>, std::string>(
        std::string_view email)>;

// The record of the account in `store`, made at `now`: its e-mail and the Secret Key
// `lookup` answers, or kSecretKeyNotStored. A file or keychain failure is other with its
// text.
CoreResult<EmergencyKit> emergency_kit_record(const AccountStore& store,
                                              const SecretKeyLookup& lookup, common::Timestamp now);

}  // namespace corvane::core::account

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::core::account::EmergencyKit);
