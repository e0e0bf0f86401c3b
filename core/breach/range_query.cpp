/*
 * Hashes a password, sends the first five digits of the hash to the range service and looks up the
 * rest in what comes back. check_password does this for one password, check_ranges for a batch of
 * prepared queries under a common time limit. Both refuse an address that is not https before
 * anything is sent, build their requests with range_request and turn answers into counts or errors
 * with read_counts, so a failure reads the same on either path.
 */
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
    // The scheme alone, with nothing after it, is refused too. This test also keeps url[i] within
    // bounds below.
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
    // The value is copied into base, so later changes to the environment do not reach this object.
    // The fields not named here keep their defaults from the struct.
    if (value != nullptr && *value != '\0') return {.base = value};
    return {.base = std::string(default_range_base())};
}

common::SecretString password_sha1_hex(std::string_view password) {
    auto digest = crypto::sha1(crypto::as_bytes(password));
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    common::SecretString key;
    key.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // The high half of the byte comes first: 0xAF becomes "AF". The 20 bytes of a SHA-1 thus
        // give the 40 digits that kPrefixLength and kSuffixLength split.
        key.push_back(kDigits[byte >> 4]);
        key.push_back(kDigits[byte & 0x0f]);
    }
    // The raw digest is the same secret as the key in another form, so this copy is wiped before
    // it goes out of scope.
    common::secure_wipe(digest.data(), digest.size());
    return key;
}

rest::CurlTransport range_http_client(const RangeService& service) {
    return rest::CurlTransport({.timeout = service.timeout, .ca_file = service.ca_file});
}

namespace {

rest::HttpRequest range_request(std::string_view base, std::string_view prefix,
                                std::chrono::milliseconds timeout) {
    rest::HttpRequest request;
    request.method = rest::Method::Get;
    request.url = std::string(base) + "/range/" + std::string(prefix);
    // Asks the service to pad its answer with dummy entries, so that the answer's
    // size does not tell an onlooker which prefix was asked for.
    request.headers.emplace_back("add-padding", "true");
    // The same limit count_in_range_answer applies; a larger one here would only admit bodies that
    // the parser then refuses.
    request.max_body_bytes = kMaxRangeAnswerBytes;
    request.timeout = timeout;
    return request;
}

CoreError not_https() {
    return CoreError::network("hibp: the range service address must be an https URL");
}

// The counts of `suffixes` in one range's answer, or why the answer is not one.
RangeCounts read_counts(const rest::Transport::Answer& answer,
                        std::span<const std::string_view> suffixes) {
    // The checks go from the outside in: no answer, then the status, then the body. A refused
    // request is therefore reported by its status even if its body also failed to arrive.
    if (!answer) return std::unexpected(CoreError::network("hibp: " + answer.error().description));
    if (!answer->success()) {
        return std::unexpected(
            CoreError::network("hibp status " + rest::status_text(answer->status)));
    }
    if (answer->body_error)
        return std::unexpected(CoreError::network("hibp body: " + *answer->body_error));
    std::vector<std::uint32_t> counts;
    counts.reserve(suffixes.size());
    // Each suffix reads the whole body again, so three suffixes mean three passes. The result is
    // all or nothing: a broken line fails the range on the first pass. With no suffixes the body
    // is not parsed and the list is empty.
    for (const std::string_view suffix : suffixes) {
        auto count = count_in_range_answer(answer->body.view(), suffix);
        if (!count) return std::unexpected(CoreError::network("hibp body: " + count.error()));
        counts.push_back(*count);
    }
    return counts;
}

}  // namespace

CoreResult<std::uint32_t> check_password(const rest::Transport& client, std::string_view base,
                                         std::string_view password) {
    if (!is_https_url(base)) return std::unexpected(not_https());
    // Prefix and suffix below are views into this key, so it has to stay alive until the counts
    // are read.
    const common::SecretString key = password_sha1_hex(password);
    const std::string_view prefix = key.view().substr(0, kPrefixLength);
    const std::string_view suffix = key.view().substr(kPrefixLength);
    const auto answer = client.send(range_request(base, prefix, kRangeTimeout));
    auto counts = read_counts(answer, std::span(&suffix, 1));
    if (!counts) return std::unexpected(std::move(counts.error()));
    // One suffix went in, so a successful result holds exactly one count.
    return counts->front();
}

void check_ranges(const rest::Transport& client, const RangeService& service,
                  std::span<const RangeQuery> queries,
                  const std::function<void(std::size_t, RangeCounts)>& on_range,
                  const std::function<bool()>& should_stop) {
    // An empty should_stop means that the caller never stops the check.
    const auto stopped = [&] { return should_stop && should_stop(); };
    if (!is_https_url(service.base)) {
        // Each range gets its own error, as it would from a failed request, and a stop is still
        // honoured between two reports.
        for (std::size_t i = 0; i < queries.size() && !stopped(); ++i)
            on_range(i, std::unexpected(not_https()));
        return;
    }
    std::vector<rest::HttpRequest> requests;
    requests.reserve(queries.size());
    for (const RangeQuery& query : queries)
        requests.push_back(range_request(service.base, query.prefix, service.timeout));

    // A steady clock keeps the limit unaffected by changes to the system time. It spans the whole
    // batch, whereas service.timeout is set on each request.
    const auto deadline = std::chrono::steady_clock::now() + service.total_time;
    const auto out_of_time = [&] { return std::chrono::steady_clock::now() >= deadline; };
    // Marks the ranges that have had their call, failed answers included. If 0 and 2 of three
    // ranges were answered, the loop at the end reports only 1.
    std::vector<bool> reported(queries.size(), false);
    std::vector<std::string_view> suffixes;
    client.send_batch(
        requests, service.in_flight,
        [&](std::size_t i, rest::Transport::Answer answer) {
            // The buffer is shared by all callbacks and refilled for each answer, which relies on
            // them running one after another. Its views point into the queries, which the caller
            // must keep alive.
            suffixes.clear();
            for (const auto& suffix : queries[i].suffixes) suffixes.push_back(suffix.view());
            reported[i] = true;
            on_range(i, read_counts(answer, suffixes));
        },
        [&] { return stopped() || out_of_time(); });
    // A stop by the caller is told apart from the time limit here; without this return, the
    // remaining ranges would be reported as late.
    if (stopped()) return;
    // The batch ended early only for the time limit: what it left unasked or
    // unanswered has failed, and is never taken for "not breached".
    const std::string late = "hibp: no answer within the check's time limit of " +
                             std::to_string((service.total_time.count() + 999) / 1000) + " s";
    // The limit in the text is rounded up to whole seconds: 600000 ms reads as 600 s, 1500 ms as 2
    // s.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (!reported[i]) on_range(i, std::unexpected(CoreError::network(late)));
    }
}

}  // namespace corvane::core::breach
