/*
 * Builds plain-text messages and files them in an outbox folder. verification_message,
 * reset_message and second_factor_alert_message only fill in a MailMessage; compose_message checks
 * both addresses and the subject and turns it into header and body. OutboxMailer::write composes,
 * then stores the result in a file of its own, and send adds a log line. prune finds a message's
 * age in the file name alone, so the name built by write and the layout read by stamp_seconds have
 * to change together.
 */
#include "cloud/mail.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "cloud/email_address.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/random.hpp"

namespace corvane::cloud {

namespace {

bool has_control(std::string_view text) {
    for (const char c : text) {
        // char may be signed, and a UTF-8 byte would then be negative and pass for a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// "Tue, 01 May 2024 08:15:30 +0000" from the RFC 3339 text of the same instant.
std::string mail_date(common::Timestamp now) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string iso = common::format_rfc3339_z(common::Timestamp{now.seconds, 0});
    // 1970-01-01 was a Thursday.
    const std::int64_t days =
        now.seconds >= 0 ? now.seconds / 86400 : (now.seconds - 86399) / 86400;
    // Sunday is 0, so day 0 gives 4, Thursday; day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
    // Adding 7 keeps a negative remainder from becoming a huge index.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);
    // The text is cut at the fixed places of "1970-01-01T00:00:00Z": year at 0, month at 5, day at
    // 8, time at 11.
    const auto month = static_cast<std::size_t>(std::stoi(iso.substr(5, 2)) - 1);
    return std::string(kDays[weekday]) + ", " + iso.substr(8, 2) + " " + kMonths[month % 12] + " " +
           iso.substr(0, 4) + " " + iso.substr(11, 8) + " +0000";
}

std::string random_hex(std::size_t bytes) {
    std::array<std::uint8_t, 16> buffer{};
    // At most 16 bytes, the size of buffer, whatever the caller asks; each gives two hex digits.
    const auto part = std::span(buffer).first(std::min(bytes, buffer.size()));
    if (!common::fill_random(part)) return "0";
    return common::hex_encode(part);
}

// Body lines end in CRLF, and a bare CR or LF becomes one.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            // A CRLF pair is one line end, so its LF is skipped: "a\r\nb\rc" becomes
            // "a\r\nb\r\nc\r\n".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    if (!out.ends_with("\r\n")) out += "\r\n";
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                           (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            // "+" is 0x2B, so its halves 2 and 11 give "%2B".
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::string duration_text(std::chrono::seconds span) {
    const auto count = span.count();
    // Only whole hours are told in hours: 7200 gives "2 hours", 5400 "90 minutes". Minutes are
    // rounded down but not to zero, so 30 gives "1 minute".
    if (count >= 3600 && count % 3600 == 0)
        return std::to_string(count / 3600) + (count == 3600 ? " hour" : " hours");
    const auto minutes = std::max<std::int64_t>(1, count / 60);
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

std::expected<std::string, std::string> compose_message(const MailMessage& message,
                                                        std::string_view from,
                                                        common::Timestamp now) {
    // The envelope and the headers are built from these two addresses alone.
    if (!is_plain_address(message.to))
        return std::unexpected("the recipient's address is not a plain e-mail address");
    if (!is_plain_address(from))
        return std::unexpected("the sender's address is not a plain e-mail address");
    // A CR or LF here would end the Subject line and let the rest be read as further headers.
    if (has_control(message.subject))
        return std::unexpected("the subject cannot stand in a mail header");
    // cloud/fuzz/fuzz_requests.cpp aborts unless the header has eight lines, so its count has to
    // follow any header added here.
    std::string out;
    out += "From: Corvane <" + std::string(from) + ">\r\n";
    out += "To: <" + message.to + ">\r\n";
    out += "Subject: " + message.subject + "\r\n";
    out += "Date: " + mail_date(now) + "\r\n";
    out += "Message-ID: <" + random_hex(16) + "@corvane-cloud>\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n";
    // The blank line ends the header; whatever the body holds after it stays body text.
    out += "\r\n";
    out += crlf_lines(message.body);
    return out;
}

MailMessage verification_message(std::string_view to, std::string_view code,
                                 std::chrono::seconds valid_for) {
    return MailMessage{
        .to = std::string(to),
        .subject = "Your Corvane verification code",
        .body = "Your Corvane verification code is:\n\n    " + std::string(code) +
                "\n\nEnter it in Corvane to verify this e-mail address. The code expires in " +
                duration_text(valid_for) +
                ".\n\nIf you did not create a Corvane account, you can ignore this message.\n"};
}

MailMessage reset_message(std::string_view to, std::string_view token,
                          std::chrono::seconds valid_for) {
    // Encoding keeps a "&", "=" or "+" in either value from being read as part of the query; the
    // "@" of the address becomes "%40".
    const std::string link =
        "corvane://reset-password?token=" + percent_encode(token) + "&email=" + percent_encode(to);
    return MailMessage{
        .to = std::string(to),
        .subject = "Reset your Corvane master password",
        .body =
            "A reset of the master password was asked for the Corvane account " + std::string(to) +
            ".\n\nOpen this link on the computer where Corvane is installed:\n\n    " + link +
            "\n\nor paste this token into Corvane's reset screen:\n\n    " + std::string(token) +
            "\n\nThe link works once and expires in " + duration_text(valid_for) +
            ". A reset gives the account new keys: what is stored under the old ones can no "
            "longer be read.\n\nIf you did not ask for this, ignore this message; nothing "
            "changes.\n"};
}

MailMessage second_factor_alert_message(std::string_view to, std::size_t wrong,
                                        common::Timestamp when) {
    // mail_date gives the time in UTC, marked +0000.
    return MailMessage{
        .to = std::string(to),
        .subject = "A sign-in to your Corvane account was stopped",
        .body = "At " + mail_date(when) + " someone signed in to the Corvane account " +
                std::string(to) + " with its master password, then entered " +
                std::to_string(wrong) +
                " wrong two-factor codes or passkeys, and the sign-in was ended.\n\nIf this "
                "was not you, your master password is known to someone else: change it in "
                "Corvane, and check the account's devices.\n"};
}

OutboxMailer::OutboxMailer(std::filesystem::path folder, std::string from)
    : folder_(std::move(folder)), from_(std::move(from)) {}

std::expected<std::filesystem::path, std::string> OutboxMailer::write(const MailMessage& message,
                                                                      common::Timestamp now) {
    // Composed first, so a message that is refused leaves neither folder nor file.
    auto text = compose_message(message, from_, now);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto made = common::ensure_private_dir(folder_); !made)
        return std::unexpected("cannot make the outbox: " + made.error().message);
    // Whole seconds keep a fraction out of the stamp, whose "Z" stamp_seconds expects at position
    // 15.
    std::string stamp = common::format_rfc3339_z(common::Timestamp{now.seconds, 0});
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    char place[24];
    // Six digits keep names from one second in the order written, until the count wraps at a
    // million. A name looks like "20250501T081530Z-000001-1a2b3c4d.eml"; the random end tells
    // apart writers whose counts agree.
    std::snprintf(place, sizeof place, "%06llu",
                  static_cast<unsigned long long>(++written_ % 1'000'000));
    const auto path = folder_ / (stamp + "-" + place + "-" + random_hex(4) + ".eml");
    if (auto written = common::write_private_file(path, *text, common::WriteMode::CreateNew);
        !written)
        return std::unexpected("cannot write to the outbox: " + written.error().message);
    return path;
}

namespace {

// The time in a file name written by OutboxMailer::write ("20250501T081530Z-...").
std::optional<std::int64_t> stamp_seconds(const std::string& name) {
    // The length test comes first, because positions up to 16 are read after it.
    if (name.size() < 17 || name[8] != 'T' || name[15] != 'Z' || name[16] != '-' ||
        !name.ends_with(".eml"))
        return std::nullopt;
    // Puts back the dashes and colons that write took out, "20250501T081530Z" becoming
    // "2025-05-01T08:15:30Z", and leaves it to the parser to refuse what is no date.
    const std::string text = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) +
                             "T" + name.substr(9, 2) + ":" + name.substr(11, 2) + ":" +
                             name.substr(13, 2) + "Z";
    auto parsed = common::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return parsed->seconds;
}

}  // namespace

void OutboxMailer::prune(common::Timestamp now, std::chrono::seconds keep) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    if (error) return;  // no outbox yet
    std::size_t removed = 0;
    for (const auto& entry : it) {
        const auto written = stamp_seconds(entry.path().filename().string());
        // Files with other names are left alone. With keep at 3600, a message stamped 1000 stays
        // up to second 4599 and goes at 4600.
        if (!written || *written + keep.count() > now.seconds) continue;
        std::error_code gone;
        // A file that cannot be removed is not counted, and the loop goes on to the next.
        if (std::filesystem::remove(entry.path(), gone)) ++removed;
    }
    if (removed > 0)
        common::log_info("cloud: removed " + std::to_string(removed) + " old outbox messages");
}

std::expected<void, std::string> OutboxMailer::send(const MailMessage& message,
                                                    common::Timestamp now) {
    auto path = write(message, now);
    if (!path) return std::unexpected(std::move(path.error()));
    // Logs the path of the file, whose name holds neither the recipient nor the text.
    common::log_info("cloud: mail to the outbox: " + path->string());
    return {};
}

}  // namespace corvane::cloud
