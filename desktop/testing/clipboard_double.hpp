// Test doubles of the clipboard and its thread: an in-memory clipboard that another
// "application" can write to, and a thread whose jobs run at once and whose timers
// fire only when the test advances its clock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/os/clipboard_backend.hpp"

namespace corvane::desktop::testing {

// Stands in for the system clipboard and the thread that serves it, so a test can drive clipboard
// code without a desktop or real waiting. The clipboard holds one optional secret text, a mark and
// a change count behind a mutex; copies, clears and outside writes raise the count, so comparing
// counts shows whether the content was touched since. The thread runs posted jobs on the caller's
// stack and keeps scheduled ones by due time until advance_ms reaches them.
class FakeClipboard final : public os::ClipboardBackend {
public:
    bool copy(std::string_view text) override {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, because a failed copy still changes the clipboard: the
        // previous text is dropped below.
        ++change_count_;
        if (fail_next_copy_) {
            // One-shot: the copy after the failing one succeeds again.
            fail_next_copy_ = false;
            text_.reset();
            marked_secret_ = false;
            return false;
        }
        text_ = common::SecretString(text);
        marked_secret_ = true;
        return true;
    }
    std::optional<common::SecretString> read_string() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        ++change_count_;
        text_.reset();
        marked_secret_ = false;
        ++clears_;
    }
    std::uint64_t change_count() override {
        std::lock_guard lock(mutex_);
        return change_count_;
    }

    // Another program puts `text` on the clipboard.
    void write_from_elsewhere(std::string_view text) {
        std::lock_guard lock(mutex_);
        ++change_count_;
        text_ = common::SecretString(text);
        marked_secret_ = false;
    }
    void fail_next_copy() {
        std::lock_guard lock(mutex_);
        fail_next_copy_ = true;
    }
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        // A cleared clipboard gives nullopt, while a copied empty text gives an empty string, so a
        // test can tell them apart.
        if (!text_) return std::nullopt;
        return std::string(text_->view());
    }
    bool marked_secret() const {
        std::lock_guard lock(mutex_);
        return marked_secret_;
    }
    int clears() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<common::SecretString> text_;
    std::uint64_t change_count_ = 0;
    bool marked_secret_ = false;
    bool fail_next_copy_ = false;
    int clears_ = 0;
};

class ManualClipboardThread final : public os::ClipboardThread {
public:
    bool is_current() const override { return true; }
    bool post(std::function<void()> job) override {
        // Runs without holding mutex_, so the job may itself call schedule.
        job();
        return true;
    }
    bool schedule(std::uint64_t delay_ms, std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        if (refuse_timers_) return false;
        // Saturates instead of wrapping. With the clock at 1000, a delay of 500 is due at 1500,
        // but the largest delay would wrap to 999 and fire on the next advance.
        const std::uint64_t due = delay_ms > std::numeric_limits<std::uint64_t>::max() - now_ms_
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now_ms_ + delay_ms;
        timers_.emplace(due, std::move(job));
        return true;
    }

    // Moves the clock on and runs, in order, every timer that has come due.
    void advance_ms(std::uint64_t ms) {
        // Due jobs are moved out under the lock and run after its release, since a job that calls
        // schedule would otherwise deadlock on mutex_. A timer added by such a job waits for the
        // next advance_ms, even with a delay of zero.
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            now_ms_ = ms > std::numeric_limits<std::uint64_t>::max() - now_ms_
                          ? std::numeric_limits<std::uint64_t>::max()
                          : now_ms_ + ms;
            // Includes timers due exactly now: at 1500 the one due at 1500 runs and the one due at
            // 1501 stays.
            auto end = timers_.upper_bound(now_ms_);
            for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
            timers_.erase(timers_.begin(), end);
        }
        for (auto& job : due) job();
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }
    // The due times of the pending timers, from now.
    std::vector<std::uint64_t> pending_delays() const {
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> delays;
        // Cannot wrap below zero: advance_ms removes everything due up to now, and schedule never
        // sets a due time before now.
        for (const auto& [due, job] : timers_) delays.push_back(due - now_ms_);
        return delays;
    }
    void refuse_timers(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_timers_ = refuse;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t now_ms_ = 0;
    // Keyed by absolute due time; timers with equal times keep the order they were scheduled in.
    std::multimap<std::uint64_t, std::function<void()>> timers_;
    bool refuse_timers_ = false;
};

}  // namespace corvane::desktop::testing
