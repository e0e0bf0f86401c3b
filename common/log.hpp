// The logging facade. Messages are formatted by the caller; secrets never go here.
// An event has a level, a target (the part of the program it comes from, which the
// level filter's directives name), a message and named fields. Until the program
// installs its sink, events go to the console; tests attach a capture to read what
// was logged.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.hpp"

namespace corvane::common {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// The target of events that name none.
inline constexpr std::string_view kDefaultLogTarget = "corvane";

struct LogField {
    std::string_view name;
    std::string_view value;
};

// One event as a sink receives it; the views live only for the call.
struct LogEvent {
    Timestamp time;
    LogLevel level;
    std::string_view target;
    std::string_view message;
    std::span<const LogField> fields;
};

// Where every event goes once the program's logging is set up.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEvent& event) noexcept = 0;
    // Returns once what was written so far has reached its outputs.
    virtual void flush() noexcept {}
};

// Installs the process-wide sink; the first one stays for the life of the process
// (false when one was installed already), so no thread ever logs into a sink that
// is being taken down.
bool install_log_sink(std::shared_ptr<LogSink> sink);
// Flushes the installed sink, so that an orderly exit loses no line.
void flush_log() noexcept;

void log(LogLevel level, std::string_view message);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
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
    std::string target{kDefaultLogTarget};
    std::vector<std::pair<std::string, std::string>> fields{};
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
