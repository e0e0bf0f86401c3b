// The clipboard with expiry: secrets the user copies go on the system clipboard marked
// as secret, and come off again after a delay, at lock and at exit, but only while the
// clipboard still holds exactly the copy this program made.
//
// Every operation on the clipboard, and on the record of the owned copy, runs as a job
// on the clipboard's thread (GTK's main thread): called there it runs at once, called
// elsewhere it is posted. A copy made from another thread waits for its job's answer
// while holding no lock; clears never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/os/clipboard_backend.hpp"

namespace corvane::desktop {

// The clipboard refused the text (it was cleared again).
inline constexpr std::string_view kClipboardCopyFailed = "NSPasteboard setString failed";
// No clipboard was installed, or its thread no longer runs jobs.
inline constexpr std::string_view kClipboardUnavailable = "Clipboard is not available";
// The copy was taken off again at once because its clearing could not be set up.
inline constexpr std::string_view kClipboardTimerFailed =
    "Could not schedule clearing the clipboard; the copy was removed";

// A restore link is a few hundred bytes; a longer text is not one.
inline constexpr std::size_t kMaxRestoreLinkBytes = 4096;

class ClipboardService : public std::enable_shared_from_this<ClipboardService> {
public:
    // Until install() the service has no clipboard: copies fail, clears do nothing.
    ClipboardService() = default;
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    // Start-up hands over the clipboard and its thread once, before commands run.
    void install(std::shared_ptr<os::ClipboardBackend> backend,
                 std::shared_ptr<os::ClipboardThread> thread);

    // Copies `text` and records it as owned; when `delay_ms` is not 0 it is cleared after
    // that many milliseconds if the clipboard still holds it. Errors: kClipboardCopyFailed,
    // kClipboardUnavailable, kClipboardTimerFailed.
    std::expected<void, std::string> copy_with_expiry_ms(common::SecretString text,
                                                         std::uint64_t delay_ms);
    // Clears the clipboard if it still holds the owned copy; with `serial`, only when the
    // owned copy is that one. The record is forgotten either way. Never fails or waits.
    void clear_owned(std::optional<std::uint64_t> serial = std::nullopt);
    // Empties the clipboard whatever it holds; the owned-copy record is left as it is.
    void clear();
    // The clipboard's plain text, read on its thread; none when it has none, cannot be
    // read, or there is no clipboard.
    std::optional<common::SecretString> read_text() const;
    // The clipboard's text when it is an Emergency Kit's restore link ("corvane://restore",
    // white space around it allowed, at most kMaxRestoreLinkBytes); none otherwise, so that
    // nothing else the user copied reaches a window this way.
    std::optional<common::SecretString> read_restore_link() const;

    // The serial of the owned copy, read on the clipboard's thread (tests).
    std::optional<std::uint64_t> owned_serial() const;

private:
    struct OwnedCopy {
        std::uint64_t change_count = 0;
        common::SecretString text;  // wiped when the record goes
        std::uint64_t serial = 0;
    };
    struct Platform {
        std::shared_ptr<os::ClipboardBackend> backend;
        std::shared_ptr<os::ClipboardThread> thread;
    };

    Platform platform() const;
    // Jobs: run on the clipboard's thread only.
    std::expected<void, std::string> copy_job(const Platform& p, const common::SecretString& text,
                                              std::uint64_t delay_ms);
    void clear_owned_job(os::ClipboardBackend& backend, std::optional<std::uint64_t> serial);

    mutable std::mutex platform_mutex_;  // guards the two pointers only
    Platform platform_;
    // Touched only by jobs, so this lock is never held while a job is posted or awaited.
    mutable std::mutex owned_mutex_;
    std::optional<OwnedCopy> owned_;
};

}  // namespace corvane::desktop
