/*
 * Takes each event through two stages: an owned copy goes to every registered capture, then the
 * event goes to the installed sink or, while there is none, to spdlog's default logger as one
 * line. Captures add and remove themselves in a global list guarded by captures_mutex. The sink is
 * published once through an atomic pointer, so logging threads read it without a lock. log_escape
 * stands apart from this path: log_event escapes nothing, so callers apply it to outside text
 * first.
 */
#include "common/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/spdlog_level.hpp"
#include "common/utf8.hpp"

namespace corvane::common {

namespace {

// The sink's own mutex guards records between log_event, which appends, and the LogCapture
// readers, which do not take captures_mutex.
struct CaptureSink {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

// Lock order: captures_mutex, then a sink's own mutex.
std::mutex captures_mutex;
// Not owning: each pointer stays valid because ~LogCapture removes it under captures_mutex before
// its state is released.
std::vector<CaptureSink*> captures;

std::mutex sink_mutex;
// Points to a heap-allocated shared_ptr that is set once and not freed. sink_mutex only serialises
// installers; readers just load the pointer.
std::atomic<const std::shared_ptr<LogSink>*> installed_sink{nullptr};

}  // namespace

// LogCapture::State is private, so the list above holds its base type, which code outside the
// class can name.
struct LogCapture::State : CaptureSink {};

std::string log_escape(std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&](char kind, std::uint32_t value, int digits) {
        out.push_back('\\');
        out.push_back(kind);
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out.push_back(kHex[(value >> shift) & 0xF]);
    };
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            switch (byte) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7f) {
                        escaped('u', byte, 4);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
            }
            ++p;
            continue;
        }
        const Utf8Scan scan = scan_utf8(p, end);
        if (scan.result != Utf8Scan::Result::Valid) {
            // One byte at a time, so that what follows a broken character still shows.
            escaped('x', byte, 2);
            ++p;
            continue;
        }
        std::size_t at = 0;
        const std::string_view character(p, scan.length);
        const char32_t cp = next_code_point(character, at);
        if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            escaped('u', static_cast<std::uint32_t>(cp), 4);
        } else {
            out.append(character);
        }
        p += scan.length;
    }
    return out;
}

bool install_log_sink(std::shared_ptr<LogSink> sink) {
    if (sink == nullptr) return false;
    std::lock_guard lock(sink_mutex);
    // Checked under the lock, so of two threads installing at once only one sees null and the
    // other gets false.
    if (installed_sink.load() != nullptr) return false;
    // Kept for the life of the process: threads still logging at exit find it whole.
    installed_sink.store(new std::shared_ptr<LogSink>(std::move(sink)));
    return true;
}

void flush_log() noexcept {
    if (const auto* sink = installed_sink.load()) (*sink)->flush();
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
    {
        // Held for the whole loop, so a capture being destroyed on another thread waits until no
        // event can still reach its state. The strings are copied because the event's views last
        // only for the call.
        std::lock_guard lock(captures_mutex);
        for (CaptureSink* state : captures) {
            LogRecord record{level, std::string(message), std::string(target), {}};
            for (const LogField& field : fields)
                record.fields.emplace_back(std::string(field.name), std::string(field.value));
            std::lock_guard state_lock(state->mutex);
            state->records.push_back(std::move(record));
        }
    }
    if (const auto* sink = installed_sink.load()) {
        // Log lines carry the real time: the facade has no context to be handed a clock by.
        (*sink)->write(LogEvent{SystemClock().now(), level, target, message,
                                std::span<const LogField>(fields.begin(), fields.size())});
        return;
    }
    try {
        // spdlog's default logger: the console, until the program installs its sink.
        // The text goes in as the message, never as a format string, so braces stay.
        std::string line(message);
        // A message "saved" with the field id set to 7 becomes "saved id=7".
        for (const LogField& field : fields) {
            line += ' ';
            line += field.name;
            line += '=';
            line += field.value;
        }
        spdlog::default_logger_raw()->log(spdlog::source_loc{}, to_spdlog(level),
                                          spdlog::string_view_t(line.data(), line.size()));
    } catch (...) {
        // Logging must never take the caller down.
    }
}

void log(LogLevel level, std::string_view message) { log_event(level, kDefaultLogTarget, message); }

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(captures_mutex);
    captures.push_back(state_.get());
}

LogCapture::~LogCapture() {
    std::lock_guard lock(captures_mutex);
    // Runs while state_ is still alive, as members are destroyed after the destructor's body.
    std::erase(captures, state_.get());
}

std::vector<LogRecord> LogCapture::records() const {
    // The copy is made under the lock, so the caller gets a snapshot that later events do not
    // change.
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool LogCapture::contains(LogLevel level, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const LogRecord& r) {
        return r.level == level && r.message == message;
    });
}

bool LogCapture::contains_substring(std::string_view part) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const LogRecord& r) {
        return r.message.find(part) != std::string::npos;
    });
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace corvane::common
