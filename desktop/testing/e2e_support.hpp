// What the end-to-end programs share around a run of the real program: reading the files
// it leaves, the leak checker's suppressions, and the transcript a failure shows.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/testing/files.hpp"
#include "desktop/testing/headless.hpp"

namespace corvane::desktop::testing {

// The leak checker ignores what system libraries keep for the life of the process.
inline std::vector<std::string> sanitizer_env(const std::string& suppressions) {
    return {"LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0"};
}

// Standard output line by line, then `log`, the text of its standard error.
inline std::string transcript(const DesktopRun& run, const std::string& log) {
    std::string out = "standard output:\n";
    for (const std::string& line : run.lines) out += line + "\n";
    return out + "standard error:\n" + log;
}

}  // namespace corvane::desktop::testing
