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
inline std::vector<std::string> sanitizer_env(const std::string& suppressions,
                                              const std::string& more_options = {}) {
    return {"LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0" + more_options};
}

// For a run that opens GTK's file dialog. GLib never frees the first block of its quark
// table (2048 pointers, made by its library constructor) once the table grows, and the
// dialog's classes make it grow. Only the constructor in the block's allocation stack
// tells that block from a leak of the program's own, and only a full unwind of each
// allocation records it, which makes the run a few times slower: kept to the runs that
// open the dialog.
inline const std::string kFullAllocationStacks = ":fast_unwind_on_malloc=0:malloc_context_size=8";

// Standard output line by line, then `log`, the text of its standard error.
inline std::string transcript(const DesktopRun& run, const std::string& log) {
    std::string out = "standard output:\n";
    for (const std::string& line : run.lines) out += line + "\n";
    return out + "standard error:\n" + log;
}

}  // namespace corvane::desktop::testing
