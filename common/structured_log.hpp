// The program's log sink: the level filter, then two outputs of the same events. The
// file output writes one JSON object a line through the background writer,
//   {"timestamp":"2025-06-01T14:30:55.123456Z","level":"INFO",
//    "fields":{"message":"...","reference":"..."},"target":"frontend"}
// and the console gets one compact, always coloured line an event,
//   2025-06-01T14:30:55.123456Z <green> INFO<reset> frontend: ... reference=...
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/log_filter.hpp"
#include "common/log_writer.hpp"

namespace corvane::common {

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);

// The file form of an event (no line end). Text that is not UTF-8 is written as
// U+FFFD, control characters as JSON escapes, so a line never holds an ANSI code.
std::string json_log_line(const LogEvent& event);

// What the background writer notes after it had to drop lines.
std::string dropped_lines_note(std::uint64_t dropped);

class StructuredLogger final : public LogSink {
public:
    // Either output may be absent: `file` when the logs folder cannot be used,
    // `console` (the stream the compact lines go to) in tests.
    StructuredLogger(LogFilter filter, std::unique_ptr<BackgroundLogWriter> file,
                     std::ostream* console);
    ~StructuredLogger() override;

    void write(const LogEvent& event) noexcept override;
    // Waits until the file output has written every line handed to it so far.
    void flush() noexcept override;
    bool enabled(LogLevel level, std::string_view target) const noexcept {
        return filter_.enabled(level, target);
    }

private:
    struct Console;
    LogFilter filter_;
    std::unique_ptr<BackgroundLogWriter> file_;
    std::unique_ptr<Console> console_;
};

}  // namespace corvane::common
