// Our levels as spdlog's, for the two places in common that hand events to spdlog.
// Included by source files only: spdlog is a private dependency of common.
#pragma once

#include <spdlog/common.h>

#include "common/log.hpp"

namespace corvane::common {

constexpr spdlog::level::level_enum to_spdlog(LogLevel level) {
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

}  // namespace corvane::common
