#include "core/breach/range_query.hpp"

#include <cstdlib>

#include "common/encoding.hpp"
#include "core/breach/range_answer.hpp"
#include "core/rest/api.hpp"
#include "crypto/hash.hpp"

#ifndef CORVANE_DEFAULT_BREACH_RANGE_BASE
#error "CORVANE_DEFAULT_BREACH_RANGE_BASE is set by core/CMakeLists.txt"
#endif

namespace corvane::core::breach {
namespace {

// Only the prefix may leave the device, and only to the service the user's build or
// environment names: never in the clear, where anyone on the way could read it.
bool is_https_url(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view default_range_base() { return CORVANE_DEFAULT_BREACH_RANGE_BASE; }

RangeService RangeService::builtin() {
    const std::string name(kRangeBaseVariable);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return {.base = value};
    return {.base = std::string(default_range_base())};
}

common::SecretString password_sha1_hex(std::string_view password) {
    auto digest = crypto::sha1(crypto::as_bytes(password));
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    common::SecretString key;
    key.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        key.push_back(kDigits[byte >> 4]);
        key.push_back(kDigits[byte & 0x0f]);
    }
    common::secure_wipe(digest.data(), digest.size());
    return key;
}

rest::CurlTransport range_http_client(const RangeService& service) {
    return rest::CurlTransport({.timeout = service.timeout, .ca_file = service.ca_file});
}

CoreResult<std::uint32_t> check_password(const rest::Transport& client, std::string_view base,
                                         std::string_view password) {
    if (!is_https_url(base)) {
        return std::unexpected(
            CoreError::network("hibp: the range service address must be an https URL"));
    }
    const common::SecretString key = password_sha1_hex(password);
    const std::string_view prefix = key.view().substr(0, kPrefixLength);
    const std::string_view suffix = key.view().substr(kPrefixLength);

    rest::HttpRequest request;
    request.method = rest::Method::Get;
    request.url = std::string(base) + "/range/" + std::string(prefix);
    // Asks the service to pad its answer with dummy entries, so that the answer's
    // size does not tell an onlooker which prefix was asked for.
    request.headers.emplace_back("add-padding", "true");
    request.max_body_bytes = kMaxRangeAnswerBytes;

    const auto answer = client.send(request);
    if (!answer) return std::unexpected(CoreError::network("hibp: " + answer.error().description));
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(
            CoreError::network("hibp status " + rest::status_text(answer->status)));
    }
    if (answer->body_error)
        return std::unexpected(CoreError::network("hibp body: " + *answer->body_error));
    auto count = count_in_range_answer(answer->body.view(), suffix);
    if (!count) return std::unexpected(CoreError::network("hibp body: " + count.error()));
    return *count;
}

}  // namespace corvane::core::breach
