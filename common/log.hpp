// The logging facade. Messages are formatted by the caller; secrets never go here.
// Tests attach a capture to read what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

void log(LogLevel level, std::string_view message);
inline void log_trace(std::string_view m) { log(LogLevel::Trace, m); }
inline void log_debug(std::string_view m) { log(LogLevel::Debug, m); }
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
inline void log_warn(std::string_view m) { log(LogLevel::Warn, m); }
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }

// Text from outside the program (a service's answer, a peer's message, a file's
// content) made safe to put into a log line: it can neither end the line and forge
// the next one, nor drive the terminal that shows the log. Backslash becomes "\\",
// newline, carriage return and tab "\n", "\r", "\t", every other control
// character (C0, DEL, C1) and the line and paragraph separators U+2028 and U+2029
// "\u" and four hex digits, and each byte that is not part of well-formed UTF-8
// "\x" and two hex digits. Everything else stays as it is.
std::string log_escape(std::string_view outside_text);

struct LogRecord {
    LogLevel level;
    std::string message;
};

// While alive, every message (at every level) is also recorded here.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    bool contains(LogLevel level, std::string_view message) const;  // exact message
    bool contains_substring(std::string_view part) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane::common
