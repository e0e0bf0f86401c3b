// Doubles of the services the lock sequence reaches, recording what happened in order,
// and an application state whose vault is really unlocked (a SQLCipher file in a
// temporary folder).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "common/time.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/testing/clipboard_double.hpp"
#include "desktop/testing/fake_biometric.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::testing {

// What happened, in order, across every double.
class EventLog {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Gives a copy, so a test can walk the entries while other threads still add to the log.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Each call becomes one line in the shared log: window "main", event "locked" and payload "{}"
// give "emit_to main locked {}". A request to exit with status 0 is logged as "exit 0" and ends
// nothing.
class RecordingShell final : public Shell {
public:
    explicit RecordingShell(EventLog& log) : log_(log) {}
    void emit(std::string_view event, std::string payload) override {
        log_.add("emit " + std::string(event) + " " + payload);
    }
    void emit_to(std::string_view window, std::string_view event, std::string payload) override {
        log_.add("emit_to " + std::string(window) + " " + std::string(event) + " " + payload);
    }
    void request_exit(int status) override { log_.add("exit " + std::to_string(status)); }

private:
    EventLog& log_;
};

// The clipboard double, noting each clear in the log (with what `note` adds).
class LoggingClipboard final : public os::ClipboardBackend {
public:
    LoggingClipboard(EventLog& log, std::function<std::string()> note)
        : log_(log), note_(std::move(note)) {}
    bool copy(std::string_view text) override { return inner_.copy(text); }
    std::optional<common::SecretString> read_string() override { return inner_.read_string(); }
    // The note is taken before the clipboard is emptied, so it describes the moment of the clear,
    // and before the log's mutex is held, so it may read the log itself. A note of "locked" gives
    // the entry "clipboard locked"; with no note the entry is "clipboard " with its trailing
    // space.
    void clear() override {
        log_.add("clipboard " + (note_ ? note_() : std::string()));
        inner_.clear();
    }
    std::uint64_t change_count() override { return inner_.change_count(); }
    testing::FakeClipboard& inner() { return inner_; }

private:
    EventLog& log_;
    std::function<std::string()> note_;
    testing::FakeClipboard inner_;
};

// Each test gets a new application state with the doubles in place and no database handed to its
// session yet; a test that needs an open vault calls `unlock` first.
class LockedStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An in-memory keychain: no test reaches the keyring of whoever runs it.
        state_ = std::make_unique<AppState>(
            dir_, KeychainServices{keychain_, std::make_shared<testing::FakeBiometric>(keychain_)},
            clock_);
        state_->clipboard()->install(clipboard_,
                                     std::make_shared<testing::ManualClipboardThread>());
    }
    // The state goes first, while the log, the clipboard double and the temporary folder it was
    // given still exist.
    void TearDown() override { state_.reset(); }

    // A real vault file opened with a fresh symmetric key: the session is unlocked.
    void unlock() {
        // The file's key is made of fixed bytes, so a second call in the same test opens vault.db
        // with the same key. The symmetric key handed to the session below is a new one on each
        // call.
        std::array<std::uint8_t, 32> raw{};
        raw.fill(9);
        auto db = storage::Database::open_or_create(
            dir_ / "vault.db",
            crypto::DatabaseKey(crypto::Key32(std::span<const std::uint8_t, 32>(raw))),
            state_->clock());
        // A failed ASSERT leaves only this function, so the calling test carries on unless it
        // checks HasFatalFailure.
        ASSERT_TRUE(db) << db.error().message();
        state_->session()->set_db(std::move(*db));
        auto opened = state_->session()->unlock_with_session(
            crypto::UnlockedSession(crypto::SymmetricKey::generate().value()));
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(state_->session()->is_unlocked());
    }

    std::shared_ptr<common::FakeClock> clock_ =
        std::make_shared<common::FakeClock>(common::Timestamp{1'700'000'000, 0});
    // Must stay declared above `dir_`, which takes its path from it.
    common::testing::TempDir temp_{"lock"};
    std::filesystem::path dir_ = temp_.path();
    std::shared_ptr<testing::MemoryKeychain> keychain_ =
        std::make_shared<testing::MemoryKeychain>();
    EventLog log_;
    // Looked up at each clear, not when the clipboard double is built, so a test can set it at any
    // point before the lock, for example to report whether the session is still unlocked at that
    // moment.
    std::function<std::string()> clipboard_note_;
    std::shared_ptr<LoggingClipboard> clipboard_ = std::make_shared<LoggingClipboard>(
        log_, [this] { return clipboard_note_ ? clipboard_note_() : ""; });
    std::unique_ptr<AppState> state_;
    RecordingShell shell_{log_};
};

}  // namespace corvane::desktop::testing
