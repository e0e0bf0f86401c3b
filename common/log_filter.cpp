/*
 * Turns the directive text into a default level and a list of target prefixes sorted longest
 * first, then judges events against them. Levels are compared as ranks from 0 (off) to 5 (trace),
 * so an event passes when its rank is no higher than the chosen level. parse establishes the sort
 * order that enabled relies on to stop its search early.
 */
#include "common/log_filter.hpp"

#include <algorithm>

namespace corvane::common {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// "WARN" and "2" both give 2; "10" or an empty text gives nullopt.
std::optional<std::uint8_t> level_rank(std::string_view text) {
    static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return static_cast<std::uint8_t>(text[0] - '0');
    for (std::uint8_t rank = 0; rank < 6; ++rank) {
        const std::string_view name = kNames[rank];
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            }))
            return rank;
    }
    return std::nullopt;
}

// Runs opposite to the LogLevel enum, where Trace comes first. No event has rank 0, so a level of
// "off" rejects them all.
std::uint8_t event_rank(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return 1;
        case LogLevel::Warn:
            return 2;
        case LogLevel::Info:
            return 3;
        case LogLevel::Debug:
            return 4;
        case LogLevel::Trace:
            return 5;
    }
    return 1;
}

bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '.' || c == '-' || c == '/';
    });
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    std::size_t index = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view directive = trimmed(text.substr(0, comma));
        // Empty directives count too, so in "info,,a b" the error names directive 3.
        ++index;
        if (!directive.empty()) {
            const std::size_t equals = directive.find('=');
            if (equals == std::string_view::npos) {
                // Level names are tried before targets, so a bare "debug" sets the default level
                // and a later bare level replaces it.
                if (const auto rank = level_rank(directive)) {
                    filter.default_level_ = *rank;
                } else if (valid_target(directive)) {
                    filter.directives_.push_back({std::string(directive), 5});
                } else {
                    return std::unexpected("invalid log directive " + std::to_string(index));
                }
            } else {
                const std::string_view target = trimmed(directive.substr(0, equals));
                const auto rank = level_rank(trimmed(directive.substr(equals + 1)));
                // Splitting at the first '=' makes "=info", "net=" and "a=b=info" all errors: an
                // empty target, an empty level and the unknown level "b=info".
                if (!valid_target(target) || !rank)
                    return std::unexpected("invalid log directive " + std::to_string(index));
                filter.directives_.push_back({std::string(target), *rank});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A later directive for the same target wins, as the last one written.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
    const std::uint8_t rank = event_rank(level);
    const Directive* best = nullptr;
    for (const Directive& directive : directives_) {
        // The first match is the longest, but the loop goes on through directives of equal length
        // so that the last one written wins: "net=info,net=debug" leaves net at debug. The first
        // shorter target ends the search.
        if (best != nullptr && directive.target.size() < best->target.size()) break;
        if (target.starts_with(directive.target)) best = &directive;
    }
    // A matching directive settles the result alone, even when the default level is more verbose:
    // with "trace,net=warn", an info event (3) for net is refused because 3 exceeds 2.
    if (best != nullptr) return rank <= best->level;
    return default_level_.has_value() && rank <= *default_level_;
}

}  // namespace corvane::common
