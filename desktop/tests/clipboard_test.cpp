/*
 * Checks how ClipboardService puts a secret on the clipboard, records it as its own by serial, and
 * takes it off when a delay ends, at a lock or on request. The fixture installs a fake clipboard
 * and a thread double whose clock is moved with advance_ms, so expiry is tested without waiting.
 * The timer and clear_owned touch only what the record still covers, while clear empties the
 * clipboard whoever wrote it. The last test uses a queueing thread instead, to follow a copy asked
 * for from a thread other than the clipboard's.
 */
#include "desktop/state/clipboard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>

#include "desktop/testing/clipboard_double.hpp"

namespace corvane::desktop {
namespace {
namespace clipboard_test {

using testing::FakeClipboard;
using testing::ManualClipboardThread;

class ClipboardExpiry : public ::testing::Test {
protected:
    // Has to come before any copy: a service without an installed clipboard answers
    // kClipboardUnavailable.
    void SetUp() override { service_->install(clipboard_, thread_); }

    std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
    std::shared_ptr<ManualClipboardThread> thread_ = std::make_shared<ManualClipboardThread>();
    std::shared_ptr<ClipboardService> service_ = std::make_shared<ClipboardService>();
};

TEST_F(ClipboardExpiry, ClearsItsCopyWhenTheDelayEnds) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 20'000));
    EXPECT_EQ(clipboard_->text(), "hunter2");
    EXPECT_TRUE(clipboard_->marked_secret());
    // 19'999 ms and then 1 ms pin the edge: nothing is cleared before the full 20'000.
    thread_->advance_ms(19'999);
    EXPECT_EQ(clipboard_->text(), "hunter2");
    thread_->advance_ms(1);
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(service_->owned_serial(), std::nullopt);
}

TEST_F(ClipboardExpiry, AnEarlierTimerLeavesANewerCopyAlone) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("first", 20'000));
    ASSERT_TRUE(service_->copy_with_expiry_ms("second", 60'000));
    // No time passed between the two copies, so the first timer is due now and the second at
    // 60'000, which the later 40'000 completes.
    thread_->advance_ms(20'000);
    EXPECT_EQ(clipboard_->text(), "second");
    EXPECT_TRUE(service_->owned_serial().has_value());
    thread_->advance_ms(40'000);
    EXPECT_EQ(clipboard_->text(), std::nullopt);
}

TEST_F(ClipboardExpiry, ContentOfAnotherProgramIsNeverClearedByTheTimer) {
    // The same text written again by someone else counts as theirs too.
    for (const char* foreign : {"something else", "hunter2"}) {
        ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 20'000));
        clipboard_->write_from_elsewhere(foreign);
        thread_->advance_ms(20'000);
        EXPECT_EQ(clipboard_->text(), foreign);
        // The foreign write alone leaves the record in place; the timer drops it even though it
        // clears nothing.
        EXPECT_EQ(service_->owned_serial(), std::nullopt);
    }
    // A clear on lock finds nothing of ours either.
    service_->clear_owned();
    EXPECT_EQ(clipboard_->text(), "hunter2");
}

TEST_F(ClipboardExpiry, ADelayOfZeroIsClearedOnlyByLockOrExit) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("kept", 0));
    // Zero schedules no timer at all, rather than one that is due at once.
    EXPECT_EQ(thread_->pending(), 0u);
    thread_->advance_ms(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(clipboard_->text(), "kept");
    service_->clear_owned();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
}

TEST_F(ClipboardExpiry, ALockClearsAtOnceAndTheLaterTimerFindsNothing) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 20'000));
    service_->clear_owned();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    // Taken after the lock's own clear, so a further clear by the late timer would show in the
    // comparison below.
    const int clears = clipboard_->clears();
    clipboard_->write_from_elsewhere("later");
    thread_->advance_ms(20'000);
    EXPECT_EQ(clipboard_->clears(), clears);
    EXPECT_EQ(clipboard_->text(), "later");
}

TEST_F(ClipboardExpiry, ARefusedCopyLeavesAnEmptyClipboardAndTheOldRecord) {
    // The delay of zero leaves no timer behind, so the pending count at the end speaks for the
    // refused copy alone.
    ASSERT_TRUE(service_->copy_with_expiry_ms("older", 0));
    const auto serial = service_->owned_serial();
    clipboard_->fail_next_copy();
    auto copied = service_->copy_with_expiry_ms("newer", 20'000);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), kClipboardCopyFailed);
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(service_->owned_serial(), serial);
    EXPECT_EQ(thread_->pending(), 0u);
}

TEST_F(ClipboardExpiry, ACopyWhoseClearingCannotBeScheduledIsTakenOffAndReported) {
    // Without its timer the text could stay for good, so the service gives up the copy and its
    // record and answers an error.
    thread_->refuse_timers(true);
    auto copied = service_->copy_with_expiry_ms("hunter2", 20'000);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), kClipboardTimerFailed);
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(service_->owned_serial(), std::nullopt);
}

TEST_F(ClipboardExpiry, ClearEmptiesForeignContentAndLeavesTheRecord) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 20'000));
    const auto serial = service_->owned_serial();
    clipboard_->write_from_elsewhere("theirs");
    service_->clear();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(service_->owned_serial(), serial);
}

TEST(ClipboardWithoutPlatform, CopiesFailAndClearsDoNothing) {
    auto service = std::make_shared<ClipboardService>();
    auto copied = service->copy_with_expiry_ms("hunter2", 1000);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), kClipboardUnavailable);
    service->clear_owned();
    service->clear();
}

// A thread that is not the clipboard's: jobs queue until the test runs them, as the
// main loop would, and a job dropped unrun answers the waiting copy.
class QueuedThread final : public os::ClipboardThread {
public:
    // Answering false makes the service go through post instead of working on the caller's thread.
    bool is_current() const override { return false; }
    bool post(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        posted_.notify_all();
        return true;
    }
    bool schedule(std::uint64_t, std::function<void()>) override { return true; }
    void run_one() {
        std::unique_lock lock(mutex_);
        // Blocks until the caller has posted, so the test needs no sleep.
        posted_.wait(lock, [&] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
        // Released first, because a job that posts again would lock the same mutex.
        lock.unlock();
        job();
    }
    void drop_one() {
        std::unique_lock lock(mutex_);
        posted_.wait(lock, [&] { return !jobs_.empty(); });
        jobs_.erase(jobs_.begin());
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<std::function<void()>> jobs_;
};

TEST(ClipboardFromAnotherThread, TheCopyRunsAsAJobOnTheClipboardsThread) {
    auto clipboard = std::make_shared<FakeClipboard>();
    auto thread = std::make_shared<QueuedThread>();
    auto service = std::make_shared<ClipboardService>();
    service->install(clipboard, thread);

    // Starts as an error because a default std::expected<void> counts as success, which would hide
    // a copy that never answered.
    std::expected<void, std::string> copied = std::unexpected(std::string("not answered"));
    std::thread caller([&] { copied = service->copy_with_expiry_ms("hunter2", 1000); });
    EXPECT_EQ(clipboard->text(), std::nullopt);  // nothing happens off the thread
    thread->run_one();
    // The caller writes copied by reference, so it is read only after the join.
    caller.join();
    EXPECT_TRUE(copied);
    EXPECT_EQ(clipboard->text(), "hunter2");

    std::thread dropped([&] { copied = service->copy_with_expiry_ms("other", 1000); });
    thread->drop_one();  // the main loop ended before it ran the job
    dropped.join();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), kClipboardUnavailable);
}

}  // namespace clipboard_test
}  // namespace
}  // namespace corvane::desktop
