#include "desktop/services/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace corvane::desktop {

namespace {

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<common::LogLevel> level_from_env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : parse_log_level(value);
}

std::optional<common::LogLevel> level_from_file() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    std::ifstream in(std::filesystem::path(home) / ".corvane" / "log_level.txt");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return parse_log_level(line);
}

spdlog::level::level_enum to_spdlog(common::LogLevel level) {
    switch (level) {
        case common::LogLevel::Trace:
            return spdlog::level::trace;
        case common::LogLevel::Debug:
            return spdlog::level::debug;
        case common::LogLevel::Info:
            return spdlog::level::info;
        case common::LogLevel::Warn:
            return spdlog::level::warn;
        case common::LogLevel::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

std::optional<common::LogLevel> parse_log_level(std::string_view text) {
    const std::string level = lower_trimmed(text);
    if (level == "trace") return common::LogLevel::Trace;
    if (level == "debug") return common::LogLevel::Debug;
    if (level == "info") return common::LogLevel::Info;
    if (level == "warn" || level == "warning") return common::LogLevel::Warn;
    if (level == "error") return common::LogLevel::Error;
    return std::nullopt;
}

void install_panic_hook() {
    static const std::terminate_handler previous = std::set_terminate([] {
        std::string what = "unknown error";
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
        }
        common::log_error("Corvane stopped on a fatal error: " + what);
        if (previous != nullptr) previous();
        std::abort();
    });
}

void init_tracing() {
    const common::LogLevel level = level_from_env("CORVANE_LOG")
                                       .or_else([] { return level_from_env("SPDLOG_LEVEL"); })
                                       .or_else(level_from_file)
                                       .value_or(common::LogLevel::Info);
    std::shared_ptr<spdlog::logger> logger;
    try {
        if (std::getenv("NO_COLOR") != nullptr)
            logger = spdlog::stderr_logger_mt("corvane");
        else
            logger = spdlog::stderr_color_mt("corvane");
    } catch (const spdlog::spdlog_ex&) {
        logger = spdlog::get("corvane");
    }
    if (logger == nullptr) return;
    logger->set_level(to_spdlog(level));
    spdlog::set_default_logger(logger);
}

}  // namespace corvane::desktop
