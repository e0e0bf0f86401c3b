// The system clipboard as the clipboard-with-expiry service sees it: four operations
// on the clipboard and the thread they must run on. The platform implements them over
// GTK; tests use the doubles of desktop/testing/clipboard_double.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/os/main_thread.hpp"

namespace corvane::desktop::os {

// Called only from jobs of its ClipboardThread.
class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // Puts `text` on the clipboard as plain text marked as a secret for clipboard
    // managers ("x-kde-passwordManagerHint: secret"). On failure the clipboard is
    // cleared, so no half-made copy stays, and false is returned.
    virtual bool copy(std::string_view text) = 0;
    // The clipboard's plain text; none when it has none or it cannot be read.
    virtual std::optional<common::SecretString> read_string() = 0;
    // Empties the clipboard, whoever put its content there.
    virtual void clear() = 0;
    // Advances whenever the clipboard gets new content, from this program or another.
    virtual std::uint64_t change_count() = 0;
};

// The one thread that may touch the clipboard (GTK's main thread) and its timers.
class ClipboardThread : public MainThread {
public:
    // Runs `job` there after `delay_ms`; a delay beyond what the timer can hold
    // saturates at its largest value. false when the timer cannot be set up.
    virtual bool schedule(std::uint64_t delay_ms, std::function<void()> job) = 0;
};

}  // namespace corvane::desktop::os
