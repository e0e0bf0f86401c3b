/*
 * Puts text on the system clipboard and takes it off later, provided the clipboard still holds it.
 * Operations take a snapshot of the backend and its thread, then run at once if already on that
 * thread, or else post a job to it. copy_job records the change count, text and serial of what it
 * wrote in owned_, and clear_owned_job, reached from a timer or a caller, checks the clipboard
 * against that record. The service must be owned by a shared_ptr, because jobs and timers refer
 * back to it through shared_from_this and weak_from_this.
 */
#include "desktop/state/clipboard.hpp"

#include <future>
#include <utility>

#include "common/log.hpp"

namespace corvane::desktop {
namespace {

// Unique for the life of the process, across every service instance.
std::atomic<std::uint64_t> next_serial{0};

}  // namespace

void ClipboardService::install(std::shared_ptr<os::ClipboardBackend> backend,
                               std::shared_ptr<os::ClipboardThread> thread) {
    std::lock_guard lock(platform_mutex_);
    platform_ = {std::move(backend), std::move(thread)};
}

// Returns copies of both pointers, so the lock is released before any job runs or is posted, and a
// job keeps using the backend it started with.
ClipboardService::Platform ClipboardService::platform() const {
    std::lock_guard lock(platform_mutex_);
    return platform_;
}

std::expected<void, std::string> ClipboardService::copy_with_expiry_ms(common::SecretString text,
                                                                       std::uint64_t delay_ms) {
    const Platform p = platform();
    if (!p.backend || !p.thread) return std::unexpected(std::string(kClipboardUnavailable));
    // Posting from the clipboard's own thread and then waiting would deadlock, since that thread
    // would have to run the job it is waiting for.
    if (p.thread->is_current()) return copy_job(p, text, delay_ms);

    auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = answer->get_future();
    auto self = shared_from_this();
    const bool posted =
        // Only the job holds the promise, so a job dropped unrun breaks it.
        p.thread->post(
            [self, p, answer = std::move(answer), text = std::move(text), delay_ms]() mutable {
                answer->set_value(self->copy_job(p, text, delay_ms));
            });
    if (!posted) return std::unexpected(std::string(kClipboardUnavailable));
    try {
        return future.get();  // holding no lock
    } catch (const std::future_error&) {
        return std::unexpected(std::string(kClipboardUnavailable));
    }
}

std::expected<void, std::string> ClipboardService::copy_job(const Platform& p,
                                                            const common::SecretString& text,
                                                            std::uint64_t delay_ms) {
    std::uint64_t serial = 0;
    {
        // This block ends before the timer is set up: the failure path below calls
        // clear_owned_job, which locks the same non-recursive mutex.
        std::lock_guard lock(owned_mutex_);
        if (!p.backend->copy(text.view()))
            return std::unexpected(std::string(kClipboardCopyFailed));
        // fetch_add returns the old value, so the first copy gets serial 0. That is a real serial;
        // "no particular copy" is expressed by an empty optional instead.
        serial = next_serial.fetch_add(1, std::memory_order_acq_rel);
        // The older record, if any, wipes its text as it is replaced.
        owned_ =
            OwnedCopy{.change_count = p.backend->change_count(), .text = text, .serial = serial};
    }
    // With no delay the copy stays recorded, so clear_owned can still remove it.
    if (delay_ms == 0) return {};

    // Weak references keep a pending timer from extending the life of the service or the backend;
    // if either is gone, it does nothing.
    std::weak_ptr<ClipboardService> weak = weak_from_this();
    std::weak_ptr<os::ClipboardBackend> backend = p.backend;
    const bool scheduled = p.thread->schedule(delay_ms, [weak, backend, serial] {
        auto self = weak.lock();
        auto live = backend.lock();
        if (self && live) self->clear_owned_job(*live, serial);
    });
    if (!scheduled) {
        // A secret must not stay on the clipboard with nothing to take it off.
        clear_owned_job(*p.backend, serial);
        common::log_warn("Clipboard clearing could not be scheduled; the copy was removed");
        return std::unexpected(std::string(kClipboardTimerFailed));
    }
    return {};
}

void ClipboardService::clear_owned(std::optional<std::uint64_t> serial) {
    const Platform p = platform();
    if (!p.backend || !p.thread) return;
    if (p.thread->is_current()) {
        clear_owned_job(*p.backend, serial);
        return;
    }
    // The strong reference keeps the service alive until the posted job has run.
    auto self = shared_from_this();
    (void)p.thread->post(
        [self, backend = p.backend, serial] { self->clear_owned_job(*backend, serial); });
}

// Example: copy 3 is followed by copy 4 before its timer fires. The timer arrives with serial 3,
// finds 4 recorded and leaves both clipboard and record alone. A call without a serial acts on
// whichever copy is recorded.
void ClipboardService::clear_owned_job(os::ClipboardBackend& backend,
                                       std::optional<std::uint64_t> serial) {
    std::lock_guard lock(owned_mutex_);
    if (!owned_) return;
    // An earlier copy's timer: the newer copy's own timer deals with it.
    if (serial && *serial != owned_->serial) return;
    // Both the change count and the text must match before anything is cleared; if the text can't
    // be read back, the clipboard is left as it is.
    if (backend.change_count() == owned_->change_count) {
        auto current = backend.read_string();
        if (current && current->view() == owned_->text.view()) backend.clear();
    }
    // Checked once, the copy is no longer ours to manage.
    owned_.reset();
}

void ClipboardService::clear() {
    const Platform p = platform();
    if (!p.backend || !p.thread) return;
    if (p.thread->is_current()) {
        p.backend->clear();
        return;
    }
    (void)p.thread->post([backend = p.backend] { backend->clear(); });
}

std::optional<common::SecretString> ClipboardService::read_text() const {
    const Platform p = platform();
    if (!p.backend || !p.thread) return std::nullopt;
    if (p.thread->is_current()) return p.backend->read_string();
    auto answer = std::make_shared<std::promise<std::optional<common::SecretString>>>();
    auto future = answer->get_future();
    // Only the job holds the promise, so a job dropped unrun breaks it.
    if (!p.thread->post([backend = p.backend, answer = std::move(answer)] {
            answer->set_value(backend->read_string());
        }))
        return std::nullopt;
    try {
        return future.get();  // holding no lock
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

std::optional<common::SecretString> ClipboardService::read_restore_link() const {
    auto text = read_text();
    if (!text) return std::nullopt;
    const std::string_view view = text->view();
    std::size_t start = 0;
    while (start < view.size() &&
           (view[start] == ' ' || (view[start] >= '\t' && view[start] <= '\r')))
        ++start;
    constexpr std::string_view kPrefix = "corvane://restore";
    const std::size_t length = view.size() - start;
    // The length runs from the first non-blank character and includes trailing white space. The
    // lower bound also keeps the prefix loop inside the text.
    if (length > kMaxRestoreLinkBytes || length < kPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = view[start + i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kPrefix[i]) return std::nullopt;
    }
    // Returned as read, with any surrounding white space still in place.
    return text;
}

std::optional<std::uint64_t> ClipboardService::owned_serial() const {
    std::lock_guard lock(owned_mutex_);
    if (!owned_) return std::nullopt;
    return owned_->serial;
}

}  // namespace corvane::desktop
