// The level filter of the log: directives as the CORVANE_LOG variable and the stored
// level give them. A directive is a level name ("off", "error", "warn", "info",
// "debug", "trace", any case, or 0 to 5), which sets the level of every target; a
// target alone, which turns on every level of it; or "target=level". An event is
// judged by the directive with the longest target that begins its own target; with
// none, by the bare level; with no bare level either, it is not logged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace corvane::common {

class LogFilter {
public:
    // Comma-separated directives; white space around each is ignored. The error
    // says which directive is at fault without quoting the rest.
    static std::expected<LogFilter, std::string> parse(std::string_view text);

    bool enabled(LogLevel level, std::string_view target) const noexcept;

private:
    // 0 = off, 1 = error ... 5 = trace.
    struct Directive {
        std::string target;
        std::uint8_t level;
    };
    std::optional<std::uint8_t> default_level_;
    std::vector<Directive> directives_;
};

}  // namespace corvane::common
