#include "common/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace corvane::common {

namespace {

struct CaptureSink {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

// Lock order: captures_mutex, then a sink's own mutex.
std::mutex captures_mutex;
std::vector<CaptureSink*> captures;

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

}  // namespace

struct LogCapture::State : CaptureSink {};

void log(LogLevel level, std::string_view message) {
    {
        std::lock_guard lock(captures_mutex);
        for (CaptureSink* state : captures) {
            std::lock_guard state_lock(state->mutex);
            state->records.push_back({level, std::string(message)});
        }
    }
    try {
        // spdlog's default logger (a console sink until the logging set-up replaces it).
        // The text goes in as the message, never as a format string, so braces stay.
        spdlog::default_logger_raw()->log(spdlog::source_loc{}, to_spdlog(level),
                                          spdlog::string_view_t(message.data(), message.size()));
    } catch (...) {
        // Logging must never take the caller down.
    }
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(captures_mutex);
    captures.push_back(state_.get());
}

LogCapture::~LogCapture() {
    std::lock_guard lock(captures_mutex);
    std::erase(captures, state_.get());
}

std::vector<LogRecord> LogCapture::records() const {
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
