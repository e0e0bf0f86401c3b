/*
 * Filters an event once, then renders it for each output in use: a JSON line queued on the
 * background writer, and a coloured line that an spdlog sink prints on the calling thread. Each
 * output has its own try block in write, so an exception in one neither stops the other nor
 * reaches the caller. The constructor sets up the console, and the logger does without it if that
 * fails.
 */
#include "common/structured_log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <ostream>

#include "common/json/writer.hpp"
#include "common/spdlog_level.hpp"

namespace corvane::common {

namespace {

// The level, five wide and coloured whatever the terminal is: the console form
// promises colours, and a reader of a captured console log expects them.
class ColouredLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace:
                text = "\x1b[35mTRACE\x1b[0m";
                break;
            case spdlog::level::debug:
                text = "\x1b[34mDEBUG\x1b[0m";
                break;
            case spdlog::level::info:
                text = "\x1b[32m INFO\x1b[0m";
                break;
            case spdlog::level::warn:
                text = "\x1b[33m WARN\x1b[0m";
                break;
            // Takes err, and with it spdlog's critical and off, which to_spdlog does not produce.
            default:
                text = "\x1b[31mERROR\x1b[0m";
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ColouredLevel>();
    }
};

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumerators; to_spdlog falls back to err likewise, so
    // file and console agree.
    return "ERROR";
}

std::string json_log_line(const LogEvent& event) {
    json::Writer out;
    out.begin_object();
    out.key("timestamp");
    out.string(format_rfc3339_micros_z(event.time));
    out.key("level");
    out.string(log_level_name(event.level));
    out.key("fields");
    out.begin_object();
    out.key("message");
    out.string(event.message);
    for (const LogField& field : event.fields) {
        out.key(field.name);
        out.string(field.value);
    }
    out.end_object();
    out.key("target");
    out.string(event.target);
    out.end_object();
    return out.take_string();
}

std::string dropped_lines_note(std::uint64_t dropped) {
    const std::string count = std::to_string(dropped);
    const LogField fields[] = {{"dropped", count}};
    // Rendered directly rather than through write, so the logger's filter is not asked about the
    // note. The count goes out as text: 12 becomes "dropped":"12".
    return json_log_line(LogEvent{SystemClock().now(), LogLevel::Warn, "log",
                                  "Log lines dropped: the log writer fell behind", fields});
}

struct StructuredLogger::Console {
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

StructuredLogger::StructuredLogger(LogFilter filter, std::unique_ptr<BackgroundLogWriter> file,
                                   std::ostream* console)
    : filter_(std::move(filter)), file_(std::move(file)) {
    if (console == nullptr) return;
    try {
        // The sink keeps a reference to the stream, so the stream must outlive the logger. The
        // true makes it flush after each line.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*console, true);
        // UTC is what makes the literal Z in the pattern true.
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                     std::string("\n"));
        // add_flag has to come first, as set_pattern compiles the pattern with the custom flags
        // known by then. %n prints the logger name, which write fills with the event's target.
        formatter->add_flag<ColouredLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
        sink->set_formatter(std::move(formatter));
        // Set last, so a throw above leaves console_ null and write skips the console.
        console_ = std::make_unique<Console>(Console{std::move(sink)});
    } catch (...) {
        // No console output, then; the file still gets every line.
    }
}

// Defaulted here because the header only declares Console, and unique_ptr needs the full type to
// delete it.
StructuredLogger::~StructuredLogger() = default;

void StructuredLogger::write(const LogEvent& event) noexcept {
    if (!filter_.enabled(event.level, event.target)) return;
    if (file_ != nullptr) {
        try {
            (void)file_->enqueue(json_log_line(event));  // a dropped line is counted there
        } catch (...) {
        }
    }
    if (console_ != nullptr) {
        try {
            std::string text(event.message);
            for (const LogField& field : event.fields) {
                text += ' ';
                text += field.name;
                text += '=';
                text += field.value;
            }
            // Summed in nanoseconds, then cut to the clock's own tick, which may be coarser.
            const auto time = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(event.time.seconds) +
                    std::chrono::nanoseconds(event.time.nanos)));
            // The message only views the target and the text, so both must live until log returns.
            const spdlog::details::log_msg message(
                time, spdlog::source_loc{},
                spdlog::string_view_t(event.target.data(), event.target.size()),
                to_spdlog(event.level), spdlog::string_view_t(text.data(), text.size()));
            console_->sink->log(message);
        } catch (...) {
            // Logging must never take the caller down.
        }
    }
}

void StructuredLogger::flush() noexcept {
    try {
        // Only the file needs this; the console sink flushes itself.
        if (file_ != nullptr) file_->flush();
    } catch (...) {
        // A writer that cannot be waited for loses its last lines, as at a kill.
    }
}

}  // namespace corvane::common
