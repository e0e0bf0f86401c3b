/*
 * Runs command calls from an Invocation through a Dispatcher and a CommandTable to the one Answer
 * its Reply gives, first on a small table of handlers defined here and later on the program's own
 * rows. The helper call() builds an invocation whose Reply sends to a recording responder, and the
 * fixture's run() dispatches it and waits on a future, so sync and async handlers are checked the
 * same way. State, fake clock and shell are shared by the calls of one test, so the steps inside a
 * test build on each other. Further tests cover Reply alone, the stopping of an AsyncRuntime, and
 * the pool on_blocking_pool chooses.
 */
#include "desktop/ipc/dispatcher.hpp"
#include "desktop/ipc/async_command.hpp"
#include "desktop/state/lifecycle_state.hpp"
#include "desktop/state/shortcut_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async_mutex.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/account/account_meta.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/async_runtime.hpp"
#include "desktop/state/auto_lock.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/testing/memory_keychain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include "common/testing/temp_dir.hpp"
#include "core/account/account_store.hpp"
#include "desktop/bridge/extension_bridge.hpp"
#include "desktop/commands/command_rows.hpp"
#include "desktop/commands/windows.hpp"
#include "desktop/ipc/command_table.hpp"

namespace corvane::desktop {
namespace {
namespace dispatcher_test {

using namespace std::chrono_literals;

// Records what an invocation was answered with, and how often.
struct Recorded {
    // Counts each send, while the promise below keeps just the first answer. It is atomic because
    // an async command answers from a runtime thread while the test reads the count on its own.
    std::atomic<int> sends{0};
    std::promise<Answer> answer;
};

// The Reply owns its responder, so the record sits behind a shared_ptr that the test holds too.
// The count and the answer can then still be read after the Reply and this object are gone.
class RecordingResponder final : public Responder {
public:
    explicit RecordingResponder(std::shared_ptr<Recorded> recorded)
        : recorded_(std::move(recorded)) {}
    void send(Answer answer) noexcept override {
        // A second set_value on a promise throws, and in a noexcept function that would end the
        // process. The guard lets a double answer show up as a count of 2 instead, which the tests
        // can report.
        if (recorded_->sends.fetch_add(1) == 0) recorded_->answer.set_value(std::move(answer));
    }

private:
    std::shared_ptr<Recorded> recorded_;
};

class RecordingShell final : public Shell {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event) + " " + payload);
    }
    void emit_to(std::string_view window, std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(window) + ":" + std::string(event) + " " + payload);
    }
    void request_exit(int status) override { exits.push_back(status); }
    std::expected<void, std::string> open_settings_window(
        std::string section, std::optional<std::string> title) override {
        std::lock_guard lock(mutex);
        opened.emplace_back(section + " " + title.value_or("<none>"));
        if (!window_failure.empty()) return std::unexpected(window_failure);
        return {};
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<int> exits;
    std::vector<std::string> opened;
    // While this is empty, windows open successfully; any other text becomes the error of each
    // later open_settings_window call.
    std::string window_failure;
};

// One call with both of its ends: the invocation to dispatch and the future its answer arrives on.
// Reading a std::future takes the value out, so get() may be called once per Call.
struct Call {
    Invocation invocation;
    std::shared_ptr<Recorded> recorded;
    std::future<Answer> answer;

    // The answer, waiting for a task to give it (bounded, so a lost answer fails the test).
    Answer get() {
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << "no answer";
        return answer.get();
    }
};

// The defaults make an ordinary call: an empty JSON object sent by the main window. The body is
// passed by pointer and size, so a raw body with zero bytes inside keeps its full length.
Call call(std::string name, std::string body = "{}", std::string window = "main",
          Body::Kind kind = Body::Kind::Json) {
    // The responder and the returned Call share this record. A promise hands out its future once,
    // and that happens here, so tests wait through the Call and use the record for the count.
    auto recorded = std::make_shared<Recorded>();
    Call c{Invocation{
               std::move(name),
               Body{kind, common::SecretBytes(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))},
               std::move(window), Reply(std::make_unique<RecordingResponder>(recorded))},
           recorded, recorded->answer.get_future()};
    return c;
}

std::string text(const Answer& answer) { return std::string(answer.json.view()); }

// ---- Commands of a test table, one for each way a handler can be written.

AppResult<std::string> echo_item(std::string item_id) { return item_id; }
// Returns a bare string with no error side, which is one of the handler forms a row accepts. The
// value is answered as JSON text, so a limit of 7 becomes "7" in quotes.
std::string limit_text(std::optional<std::uint32_t> limit) {
    return limit ? std::to_string(*limit) : "none";
}
AppResult<void> fail_locked() { return std::unexpected(AppError::session_locked("Not unlocked")); }
// Its error is a plain string rather than an AppError, so the interface gets a JSON string instead
// of an object with code and message.
std::expected<void, std::string> fail_text() {
    return std::unexpected(std::string("Only the main window can approve restart"));
}
// The last word plays the part of something the user typed. The logging test looks for it in the
// captured log and must not find it.
AppResult<void> fail_invalid() {
    return std::unexpected(AppError::invalid_input("Not a web address: hunter2"));
}
// The line break inside the message lets the logging test check that an error text cannot start a
// log line of its own.
AppResult<void> fail_database() {
    return std::unexpected(AppError::database_error("disk I/O error\nforged line"));
}
std::size_t raw_size(const Body& body) { return body.bytes.size(); }
std::string window_of(std::string_view window) { return std::string(window); }
// Throws instead of returning an error; the sync wrapper has to catch it and answer with an
// internal AppError that carries the exception's text.
AppResult<int> throws_inside() { throw std::runtime_error("boom"); }
boost::asio::awaitable<AppResult<std::string>> async_echo(std::string chunk_b64) {
    co_return chunk_b64;
}

// Two concurrent runs of `held` both arrive before the test releases either.
struct Held {
    std::atomic<int> arrived{0};
    std::promise<void> both_arrived;
    // The test locks this before dispatching, so each run of held suspends on it after reporting
    // its arrival.
    common::async::AsyncMutex release;
};
// Handlers are bound to rows as template arguments and cannot capture anything, so held reaches
// the test's local Held through this pointer. It must be set before the first dispatch of held and
// stay valid until both answers are in.
Held* held_state = nullptr;
boost::asio::awaitable<AppResult<int>> held(std::uint32_t n) {
    // fetch_add returns the value before the addition: the first run computes 0 + 1 = 1 and passes
    // on, the second 1 + 1 = 2 and sets the promise. The promise is therefore set once, as it must
    // be.
    if (held_state->arrived.fetch_add(1) + 1 == 2) held_state->both_arrived.set_value();
    // The guard lives until the coroutine ends, so once the test lets go, one run finishes and its
    // unlocking lets the other continue.
    auto guard = co_await held_state->release.lock();
    co_return static_cast<int>(n);
}

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

// Each row gives the name, the kind, whether a call stamps the user's activity, and the entry to
// run. The last row has an empty entry, so its name is listed but the dispatcher refuses it; its
// stamp flag is set, so a test can show that a refused call does not stamp.
const CommandRow kTestRows[] = {
    {"echo_item", S, true, sync_command<&echo_item, Arg<"item_id", std::string>>},
    {"limit_text", S, false, sync_command<&limit_text, Arg<"limit", std::optional<std::uint32_t>>>},
    {"fail_locked", S, true, sync_command<&fail_locked>},
    {"fail_text", S, false, sync_command<&fail_text>},
    {"fail_invalid", S, false, sync_command<&fail_invalid>},
    {"fail_database", S, false, sync_command<&fail_database>},
    {"raw_body", S, false, sync_command<&raw_size, RequestBody>},
    {"window_of", S, false, sync_command<&window_of, CallingWindow>},
    {"throws_inside", S, false, sync_command<&throws_inside>},
    {"async_echo", A, true, async_command<&async_echo, Arg<"chunk_b64", std::string>>},
    {"held", A, false, async_command<&held, Arg<"n", std::uint32_t>>},
    {"not_built", S, true, {}},
};

// Builds a full set of command services over a temporary directory. Two tables are at hand:
// test_table_ with the handlers above, used by run() when no table is named, and table_ with the
// program's rows.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock has to exist before the AppState that takes it. It starts at 1'000 seconds,
        // which is why the activity time also reads 1'000 in a fresh fixture.
        clock_ = std::make_shared<common::FakeClock>(common::Timestamp{1'000, 0});
        state_ = std::make_unique<AppState>(dir_, testing::memory_keychain_services(), clock_);
        services_ = std::make_unique<CommandServices>(CommandServices{
            *state_, *state_->auto_lock(), lifecycle_, shortcuts_, shell_, runtime_.executor()});
    }
    // Stops the runtime while the members are still alive, so no task is left using the state or
    // the services when they are destroyed.
    void TearDown() override { runtime_.stop(); }

    // Dispatches through `table`; an unknown name is answered as the shell does.
    Answer run(const CommandTable& table, Call c) {
        // A false result from dispatch means the table has no runnable entry for the name and the
        // reply is still open, so the caller must answer it. For an async command a true result
        // says just that the task was handed over; the answer may come later.
        Dispatcher dispatcher(table, *services_);
        if (!dispatcher.dispatch(c.invocation)) {
            EXPECT_FALSE(c.invocation.reply.answered());
            c.invocation.reply.not_found(c.invocation.command);
        }
        // The wait comes before the count is read, since an async answer may still be on its way.
        // The responder raises the count before it sets the promise, so the count is at least 1
        // once get() returns, and more than 1 if a second answer has already been sent.
        Answer answer = c.get();
        EXPECT_EQ(c.recorded->sends.load(), 1);
        return answer;
    }
    Answer run(Call c) { return run(test_table_, std::move(c)); }

    std::uint64_t last_activity() const { return state_->auto_lock()->last_activity_secs(); }

    // Members are initialised in the order they are declared, so temp_ must stay above dir_, which
    // takes its path.
    common::testing::TempDir temp_{"dispatch"};
    std::filesystem::path dir_ = temp_.path();
    std::shared_ptr<common::FakeClock> clock_;
    LifecycleState lifecycle_;
    GlobalShortcutStatusState shortcuts_;
    RecordingShell shell_;
    AsyncRuntime runtime_{2, 1};
    std::unique_ptr<AppState> state_;
    // Refers to the state, the lifecycle, the shell and the other members above, so it is declared
    // after them and destroyed before them.
    std::unique_ptr<CommandServices> services_;
    const CommandTable test_table_{kTestRows};
    const CommandTable table_{commands::command_rows()};
};

// The rule is that an underscore is dropped and the letter after it raised, while the first letter
// and digits stay as they are: chunk_b64 gives chunkB64, and a name without underscores is
// unchanged.
TEST(CamelCase, SnakeCaseParameterNamesBecomeTheInterfacesKeys) {
    struct Case {
        const char* snake;
        const char* camel;
    };
    for (const Case& c : std::vector<Case>{{"item_id", "itemId"},
                                           {"chunk_b64", "chunkB64"},
                                           {"secret_key_override", "secretKeyOverride"},
                                           {"clear_after_secs", "clearAfterSecs"},
                                           {"query", "query"},
                                           {"locale", "locale"}}) {
        EXPECT_EQ(camel_case_key(c.snake), c.camel);
    }
    // The compile-time form the command entries use agrees.
    EXPECT_EQ((Arg<"expected_updated_at", int>::key()), "expectedUpdatedAt");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma in the template list. The value type plays no part in the key, so int
    // will do.
    EXPECT_EQ((Arg<"chunk_b64", int>::key()), "chunkB64");
    EXPECT_EQ((Arg<"query", int>::key()), "query");
}

TEST_F(Dispatch, ValueParametersAreReadUnderTheirCamelCaseKey) {
    // Three keys test the lookup: an unrelated one with a nested value to be skipped, the
    // camelCase one that counts, and the snake_case spelling, which must be ignored. The answer is
    // therefore "a1" and not "no".
    Answer answer = run(call("echo_item", R"({"other":[1,{"x":2}],"itemId":"a1","item_id":"no"})"));
    EXPECT_EQ(answer.status, AnswerStatus::Ok);
    EXPECT_EQ(text(answer), R"("a1")");
    // A repeated key counts once, with its last value, as the JSON reader has it.
    EXPECT_EQ(text(run(call("echo_item", R"({"itemId":"a","itemId":"b"})"))), R"("b")");
}

// null and a missing key both reach the handler as an empty optional, so neither is an error,
// unlike the missing itemId of a plain string parameter.
TEST_F(Dispatch, AnOptionalParameterThatIsNullOrAbsentIsReadAsAbsent) {
    EXPECT_EQ(text(run(call("limit_text", R"({"limit":null})"))), R"("none")");
    EXPECT_EQ(text(run(call("limit_text", "{}"))), R"("none")");
    EXPECT_EQ(text(run(call("limit_text", R"({"limit":7})"))), R"("7")");
}

TEST_F(Dispatch, ArgumentsThatCannotBeReadAreAnsweredWithTheInvalidArgsText) {
    struct Case {
        const char* command;
        const char* body;
        Body::Kind kind;
        const char* error;
    };
    // The column in a message is that of the value's last character. In {"itemId":5} the 5 is
    // character 11, and in {"limit":-1} the minus is character 10 and the 1 is character 11. A
    // body that is an array counts as having no keys, so it gives the missing key text.
    const std::vector<Case> cases = {
        {"echo_item", "{}", Body::Kind::Json,
         "invalid args `itemId` for command `echo_item`: command echo_item missing required key "
         "itemId"},
        {"echo_item", R"({"itemId":5})", Body::Kind::Json,
         "invalid args `itemId` for command `echo_item`: invalid type: integer, expected a string "
         "at line 1 column 11"},
        {"limit_text", R"({"limit":-1})", Body::Kind::Json,
         "invalid args `limit` for command `limit_text`: invalid value: integer out of range, "
         "expected u32 at line 1 column 11"},
        {"echo_item", "[1,2]", Body::Kind::Json,
         "invalid args `itemId` for command `echo_item`: command echo_item missing required key "
         "itemId"},
        {"echo_item", "PK\x03\x04", Body::Kind::Raw,
         "invalid args `itemId` for command `echo_item`: command echo_item expected a value for "
         "key "
         "itemId but the IPC call used a bytes payload"},
    };
    for (const Case& c : cases) {
        const Answer answer = run(call(c.command, c.body, "main", c.kind));
        EXPECT_EQ(answer.status, AnswerStatus::Error) << c.body;
        // An error text is answered as a JSON string, so it is decoded before the comparison. The
        // check that follows has to end the test on failure because the result is dereferenced
        // after it.
        auto message = common::json::read<std::string>(answer.json.view());
        ASSERT_TRUE(message) << text(answer);
        EXPECT_EQ(*message, c.error);
    }
    // A body that is no JSON at all fails with the reader's own message.
    const Answer broken = run(call("echo_item", R"({"itemId": )"));
    EXPECT_EQ(broken.status, AnswerStatus::Error);
    // The end of the text belongs to the JSON reader, so just the prefix naming the key and the
    // command is fixed here.
    EXPECT_TRUE(text(broken).starts_with(R"("invalid args `itemId` for command `echo_item`: )"))
        << text(broken);
}

TEST_F(Dispatch, FailuresAreAnsweredAsAppErrorObjectsOrPlainStrings) {
    const Answer locked = run(call("fail_locked"));
    EXPECT_EQ(locked.status, AnswerStatus::Error);
    EXPECT_EQ(text(locked), R"({"code":"session_locked","message":"Not unlocked"})");
    const Answer plain = run(call("fail_text"));
    EXPECT_EQ(plain.status, AnswerStatus::Error);
    EXPECT_EQ(text(plain), R"("Only the main window can approve restart")");
    const Answer thrown = run(call("throws_inside"));
    EXPECT_EQ(text(thrown), R"({"code":"internal","message":"boom"})");
}

TEST_F(Dispatch, EveryFailureIsLoggedWithItsOwnTextButNeverWhatTheUserTyped) {
    // The capture has to exist before the first command runs, and it stays for the whole test, so
    // the last check covers the lines of all the calls.
    common::LogCapture captured;
    struct Case {
        std::string command;
        std::string body;
        common::LogLevel level;
        std::string line;
    };
    // session_locked and invalid_input are logged as Info and the other failures as Warn. An
    // invalid_input line ends after its code, because its message may quote what the user typed.
    // Line breaks in messages and in command names are written as a backslash and an n, so one
    // failure stays on one line.
    const Case cases[] = {
        {"fail_locked", "{}", common::LogLevel::Info,
         "Command fail_locked failed: session_locked: Not unlocked"},
        {"fail_database", "{}", common::LogLevel::Warn,
         "Command fail_database failed: database_error: disk I/O error\\nforged line"},
        {"throws_inside", "{}", common::LogLevel::Warn,
         "Command throws_inside failed: internal: boom"},
        {"fail_text", "{}", common::LogLevel::Warn,
         "Command fail_text failed: Only the main window can approve restart"},
        {"fail_invalid", "{}", common::LogLevel::Info,
         "Command fail_invalid failed: invalid_input"},
        {"echo_item", "{}", common::LogLevel::Warn,
         "Command echo_item failed: invalid args `itemId` for command `echo_item`: command "
         "echo_item missing required key itemId"},
        {"no_such\ncommand", "{}", common::LogLevel::Warn, "Command no_such\\ncommand not found"},
    };
    for (const Case& c : cases) {
        const Answer answer = run(call(c.command, c.body));
        EXPECT_NE(answer.status, AnswerStatus::Ok) << c.command;
        EXPECT_TRUE(captured.contains(c.level, c.line)) << c.line;
    }
    EXPECT_FALSE(captured.contains_substring("hunter2"));
}

TEST_F(Dispatch, RawBodyCommandsGetTheBytesAndInjectedParametersComeFromTheInvocation) {
    // The length is given because the literal contains a zero byte; built from the pointer alone,
    // the string would stop after 4 bytes. The answer 6 shows that the body arrives whole and is
    // not read as JSON.
    const std::string archive("PK\x03\x04\x00\xff", 6);
    EXPECT_EQ(text(run(call("raw_body", archive, "main", Body::Kind::Raw))), "6");
    EXPECT_EQ(text(run(call("window_of", "{}", "settings"))), R"("settings")");
}

// An async command reads its arguments with the same keys and fails with the same text as a sync
// one, and dispatch still returns true, so the error arrives as an ordinary answer.
TEST_F(Dispatch, AsyncCommandsRunAsTasksAndReadTheirOwnArguments) {
    EXPECT_EQ(text(run(call("async_echo", R"({"chunkB64":"AAEC"})"))), R"("AAEC")");
    const Answer missing = run(call("async_echo", "{}"));
    EXPECT_EQ(
        text(missing),
        R"("invalid args `chunkB64` for command `async_echo`: command async_echo missing required key chunkB64")");
}

TEST_F(Dispatch, AnAsyncCommandInvokedTwiceRunsTwiceAtOnceAndEachGetsItsAnswer) {
    Held held_now;
    held_state = &held_now;
    // Taken before either dispatch, so neither run can get past its lock. Were it taken later, the
    // first run could finish before the second arrived and the overlap would not be tested.
    auto gate = held_now.release.try_lock();
    ASSERT_TRUE(gate);
    Dispatcher dispatcher(test_table_, *services_);
    Call first = call("held", R"({"n":1})");
    Call second = call("held", R"({"n":2})");
    ASSERT_TRUE(dispatcher.dispatch(first.invocation));
    ASSERT_TRUE(dispatcher.dispatch(second.invocation));
    // Both tasks are inside the handler while neither has finished.
    ASSERT_EQ(held_now.both_arrived.get_future().wait_for(10s), std::future_status::ready);
    // Releases the lock the two runs wait for. Without this neither would finish and both get()
    // calls below would wait in vain.
    gate.reset();
    EXPECT_EQ(text(first.get()), "1");
    EXPECT_EQ(text(second.get()), "2");
    EXPECT_EQ(first.recorded->sends.load(), 1);
    EXPECT_EQ(second.recorded->sends.load(), 1);
    // Cleared after both answers are in, because the pointer would otherwise outlive the local it
    // points to.
    held_state = nullptr;
}

TEST_F(Dispatch, StampingCommandsMoveTheActivityTimeOnceTheirArgumentsAreRead) {
    ASSERT_EQ(last_activity(), 1'000u);
    // From here the clock reads 2'000 while the activity time stays 1'000 until a stamping command
    // gets readable arguments. Each later step moves the clock by another 1'000, so a stamp shows
    // which call made it.
    clock_->advance(std::chrono::seconds(1'000));
    run(call("limit_text", "{}"));  // does not stamp
    EXPECT_EQ(last_activity(), 1'000u);
    run(call("echo_item", "{}"));  // arguments unreadable: the handler never ran
    EXPECT_EQ(last_activity(), 1'000u);
    run(call("fail_locked"));  // stamps, then fails
    EXPECT_EQ(last_activity(), 2'000u);
    clock_->advance(std::chrono::seconds(1'000));
    run(call("async_echo", R"({"chunkB64":""})"));
    EXPECT_EQ(last_activity(), 3'000u);
    clock_->advance(std::chrono::seconds(1'000));
    run(call("echo_item", R"({"itemId":"x"})"));
    EXPECT_EQ(last_activity(), 4'000u);
    clock_->advance(std::chrono::seconds(1'000));
    // The row asks for a stamp but has no entry, so the call is refused before stamping: the clock
    // reads 5'000 and the activity time stays at 4'000.
    run(call("not_built"));
    EXPECT_EQ(last_activity(), 4'000u);
    // A call the page made on its own (a timer, an event) stamps nothing, sync or async,
    // though it runs and answers as any other.
    for (const char* name : {"echo_item", "async_echo"}) {
        // The body carries the keys of both commands, so either can read its argument and succeed.
        // Both rows stamp and the clock still reads 5'000, so a wrongly made stamp would be seen.
        Call background = call(name, R"({"itemId":"x","chunkB64":"y"})");
        background.invocation.background = true;
        const Answer answer = run(std::move(background));
        EXPECT_EQ(answer.status, AnswerStatus::Ok) << name;
        EXPECT_EQ(last_activity(), 4'000u) << name;
    }
}

TEST_F(Dispatch, UnknownNamesAndUnbuiltCommandsAreLeftToTheFrameworksNotFoundText) {
    // Near misses of real names: another case, a space before or after, a prefix, a trailing line
    // break. The lookup takes exact names and trims or folds nothing.
    for (const char* name : {"nope", "not_built", "Echo_item", "echo_item ", " echo_item", "echo",
                             "", "echo_item\n"}) {
        const Answer answer = run(call(name));
        EXPECT_EQ(answer.status, AnswerStatus::NotFound) << name;
        // The answer repeats the name as it was sent. After decoding, the line break is a real one
        // again, unlike in the log, where it is escaped.
        EXPECT_EQ(*common::json::read<std::string>(answer.json.view()),
                  std::string("Command ") + name + " not found");
    }
}

TEST(ReplyOnce, AReplyAnswersExactlyOnceEvenWhenDroppedOrAnsweredTwice) {
    auto twice = std::make_shared<Recorded>();
    {
        Reply reply(std::make_unique<RecordingResponder>(twice));
        reply.ok("1");
        // The reply has already been given, so this call is dropped: the count stays 1 and the
        // recorded answer stays "1".
        reply.error_text("late");
        EXPECT_TRUE(reply.answered());
    }
    EXPECT_EQ(twice->sends.load(), 1);
    EXPECT_EQ(std::string(twice->answer.get_future().get().json.view()), "1");

    auto dropped = std::make_shared<Recorded>();
    { Reply reply(std::make_unique<RecordingResponder>(dropped)); }
    // Nobody answered this Reply, so its destructor did, with an error. This keeps the interface
    // from waiting forever for a handler that lost its reply.
    EXPECT_EQ(dropped->sends.load(), 1);
    const Answer answer = dropped->answer.get_future().get();
    EXPECT_EQ(answer.status, AnswerStatus::Error);
    EXPECT_EQ(*common::json::read<std::string>(answer.json.view()), kUnansweredText);

    auto moved = std::make_shared<Recorded>();
    {
        Reply first(std::make_unique<RecordingResponder>(moved));
        // Moving hands over the duty to answer. If the moved-from Reply still answered on
        // destruction, the count below would be 2.
        Reply second = std::move(first);
        second.ok("null");
    }
    EXPECT_EQ(moved->sends.load(), 1);
}

TEST_F(Dispatch, AnAsyncTaskDroppedByAStoppingRuntimeStillAnswers) {
    auto stopped = std::make_unique<AsyncRuntime>(1, 1);
    // Stopped before the dispatch, so the executor still accepts the task but no thread is left to
    // run it. That is why dispatch returns true while the count stays 0.
    stopped->stop();
    CommandServices services{*state_, *state_->auto_lock(), lifecycle_, shortcuts_,
                             shell_,  stopped->executor()};
    Call c = call("async_echo", R"({"chunkB64":"x"})");
    Dispatcher dispatcher(test_table_, services);
    ASSERT_TRUE(dispatcher.dispatch(c.invocation));
    EXPECT_EQ(c.recorded->sends.load(), 0);
    // The task never ran; the queue it waits in goes with its runtime.
    stopped.reset();
    // Destroying the queue destroyed the waiting coroutine and with it the Reply it held, whose
    // destructor sent the error. The answer is already there and the wait ends at once.
    const Answer answer = c.get();
    EXPECT_EQ(answer.status, AnswerStatus::Error);
    EXPECT_EQ(c.recorded->sends.load(), 1);
}

TEST(AsyncRuntimeStop, ABlockingTaskStillRunningFinishesBeforeStopReturns) {
    AsyncRuntime runtime(1, 1);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    // The captures of a coroutine lambda live in the lambda object and not in the coroutine, so
    // task is kept as a named local that outlives the run. A temporary here would leave the
    // coroutine reading dead references.
    auto task = [&]() -> boost::asio::awaitable<void> {
        // On the runtime's own pool, which stop() stops and joins.
        co_await on_blocking_pool([&] {
            started.set_value();
            release.get_future().wait();
            finished = true;
        });
    };
    boost::asio::co_spawn(runtime.executor(), task(), boost::asio::detached);
    // Waits until the work is really running on the pool. A stop that came earlier might find it
    // merely queued, which is a different case.
    started.get_future().wait();
    std::atomic<bool> stopped{false};
    std::promise<void> stopping;
    // stop() blocks until the work ends, and the work ends once release is set, so the stop needs
    // a thread of its own. Called on the test's thread it would wait for a release that never
    // comes.
    std::thread stopper([&] {
        stopping.set_value();
        runtime.stop();
        stopped = true;
        // What the task touches is still there only if stop() waited for it.
        EXPECT_TRUE(finished.load());
    });
    // Released once the stop is under way: a stop that did not wait would return
    // while the task still sleeps.
    stopping.get_future().wait();
    release.set_value();
    // The join must come before the locals go, since the thread uses them by reference, and a
    // std::thread destroyed while still joinable ends the process.
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(finished.load());
}

// Each runtime's blocking work runs on that runtime's own pool, found from the executor
// the awaiting coroutine runs on, whichever runtime was made last.
TEST(OnBlockingPool, RunsOnThePoolOfTheAwaitingRuntime) {
    AsyncRuntime first(1, 1);
    AsyncRuntime second(1, 1);
    const auto pool_thread = [](AsyncRuntime& runtime) {
        std::promise<std::thread::id> id;
        // Posts straight to the runtime's pool, without on_blocking_pool, to learn the id to
        // compare with. The id identifies the pool because each runtime here is made with one
        // thread; with more, two posts could land on different threads.
        boost::asio::post(runtime.blocking_pool(),
                          [&] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    };
    const auto awaited_thread = [](AsyncRuntime& runtime) {
        auto task = []() -> boost::asio::awaitable<std::thread::id> {
            co_return co_await on_blocking_pool([] { return std::this_thread::get_id(); });
        };
        return boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future).get();
    };
    EXPECT_EQ(awaited_thread(first), pool_thread(first));
    EXPECT_EQ(awaited_thread(second), pool_thread(second));
    // Both pools are alive during the comparison, so their thread ids must differ; an id may be
    // reused only after its thread has ended. Without this check, a pool shared by both runtimes
    // would pass the two checks above.
    EXPECT_NE(pool_thread(first), pool_thread(second));
}

// A throw from the work is a failed join: an AppResult answers it, any other result
// throws it to the awaiting coroutine; awaiting outside a runtime is refused.
TEST(OnBlockingPool, AThrowIsAFailedJoin) {
    AsyncRuntime runtime(1, 1);
    auto answered = []() -> boost::asio::awaitable<AppResult<int>> {
        co_return co_await on_blocking_pool(
            []() -> AppResult<int> { throw std::runtime_error("disk gone"); });
    };
    // An AppResult has an error side, so the exception is turned into an internal error and the
    // coroutine does not throw. The text is the exception's own behind the prefix "Task join: ".
    const AppResult<int> result =
        boost::asio::co_spawn(runtime.executor(), answered(), boost::asio::use_future).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), AppErrorCode::Internal);
    EXPECT_EQ(result.error().message(), "Task join: disk gone");

    auto thrown = []() -> boost::asio::awaitable<std::string> {
        try {
            // An int has no room for an error, so the failure is thrown again at the co_await,
            // where the coroutine can catch it. It carries the same prefixed text.
            co_await on_blocking_pool([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no throw";
    };
    EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), thrown(), boost::asio::use_future).get(),
              "Task join: disk gone");

    // This context belongs to no AsyncRuntime, so there is no pool to find from its executor.
    // run() executes the coroutine on this thread and stores the exception in the future; without
    // it, get() would wait forever.
    boost::asio::io_context elsewhere;
    auto outside = []() -> boost::asio::awaitable<int> {
        co_return co_await on_blocking_pool([] { return 1; });
    };
    auto refused = boost::asio::co_spawn(elsewhere, outside(), boost::asio::use_future);
    elsewhere.run();
    EXPECT_THROW(refused.get(), std::logic_error);
}

// ---- The program's own table.

TEST_F(Dispatch, TheCommandTableHoldsEveryCommandOnceWithItsKindAndStamp) {
    const auto rows = commands::command_rows();
    // This total and the sync and stamp counts below are exact, so adding or removing a command,
    // or changing its kind or stamp flag, means updating them here as well.
    EXPECT_EQ(rows.size(), 158u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    std::size_t stamps = 0;
    for (const CommandRow& row : rows) {
        // insert() reports false in second for a name already in the set, which is how a repeated
        // row is found.
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        // Both limits are reached by real names: lock has 4 characters, and the longest of the
        // import commands below has 63.
        EXPECT_GE(row.name.size(), 4u) << row.name;
        EXPECT_LE(row.name.size(), 63u) << row.name;
        for (const char ch : row.name)
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_' || (ch >= '0' && ch <= '9'))
                << row.name;
        sync += row.kind == CommandKind::Sync ? 1 : 0;
        stamps += row.stamps ? 1 : 0;
        // Compares addresses, not contents: find must return the very row in the array. table_ was
        // built from an earlier command_rows() call, so each call has to hand out the same
        // storage.
        EXPECT_EQ(table_.find(row.name), &row);
    }
    EXPECT_EQ(sync, 51u);
    EXPECT_EQ(stamps, 116u);
    // One letter too few and one too many for get_app_status, then a name longer than any row:
    // each must give null and not the nearest match.
    EXPECT_EQ(table_.find("get_app_statu"), nullptr);
    EXPECT_EQ(table_.find("get_app_statuss"), nullptr);
    EXPECT_EQ(table_.find(std::string(200, 'a')), nullptr);

    // The shell's own commands are built; the rest wait for their subsystems.
    std::set<std::string_view> built;
    for (const CommandRow& row : rows) {
        if (row.entry.built) built.insert(row.name);
    }
    // The set is compared as a whole, so the order of the names below is free, but a command that
    // gains or loses its entry has to be added or removed here too.
    EXPECT_EQ(
        built,
        (std::set<std::string_view>{
            "get_account_email", "get_app_status", "block_for_critical_update",
            "get_update_recovery_state", "release_critical_update_gate",
            "enable_update_emergency_access", "get_update_metadata", "approve_app_restart",
            "confirm_app_exit", "set_unsaved_editor", "get_setting", "set_setting",
            "get_auto_lock_timeout", "set_auto_lock_timeout", "get_global_shortcut_status",
            "generate_emergency_kit", "generate_password", "generate_passphrase",
            "evaluate_password_strength", "generate_totp", "get_totp_remaining", "get_favicon",
            "get_health_report", "check_breaches", "cancel_breach_check",
            // Logging and diagnostics.
            "get_log_level", "set_log_level", "get_pending_crash_report", "record_frontend_event",
            "export_diagnostic_bundle",
            // Vault items, folders, trash, clipboard and integrity.
            "get_vault_snapshot", "get_item", "save_item", "delete_item", "search_items",
            "list_folders", "create_folder", "rename_folder", "update_folder", "delete_folder",
            "list_trash", "restore_item_from_trash", "purge_trash_item", "empty_trash",
            "clipboard_copy", "clipboard_clear", "clipboard_read_restore_link", "check_integrity",
            // Backups.
            "list_backups", "create_backup", "restore_backup", "set_backup_protected",
            // Unlock, sign-in, lock and account; the cloud device commands.
            "rename_cloud_device", "revoke_cloud_device", "list_cloud_devices", "cloud_login",
            "cloud_login_two_factor", "cloud_sign_in_again", "sync_now", "cloud_logout",
            "get_sync_status", "unlock", "unlock_with_biometric", "setup_biometric",
            "disable_biometric", "delete_account", "get_account_info", "cloud_reauth_needed",
            "is_biometric_enabled", "is_unlocked", "lock",
            // Conflict review.
            "get_conflicts", "reveal_conflict_fields", "resolve_conflict", "update_native_language",
            "is_biometric_available",
            // The browser extension's connection status.
            "get_extension_connection_status",
            // Account creation, new devices, e-mail verification, recovery and reset.
            "register", "recover_account", "complete_recover_account_two_factor",
            "complete_recover_account_passkey", "cancel_pending_account_recovery", "verify_email",
            "resend_verification_email", "setup_recovery_code", "recover_with_recovery_code",
            "complete_recovery_code_two_factor", "cancel_pending_recovery_code",
            "request_password_reset", "reset_password", "complete_password_reset_two_factor",
            "cancel_pending_password_reset",
            // Export, and the import of the encrypted export file and the text formats.
            "export_csv_file", "export_encrypted_file", "preview_encrypted_import",
            "import_encrypted_copy", "csv_headers", "preview_import_data", "commit_import_data",
            "preview_onepassword_pux", "commit_onepassword_pux",
            "commit_onepassword_pux_restoring_deleted", "commit_onepassword_pux_aligning_hierarchy",
            "commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy",
            "attachment_upload_for_item", "attachment_list_decrypted", "attachment_open",
            "attachment_create", "attachment_upload_chunk", "attachment_upload_file",
            "attachment_status", "attachment_commit", "attachment_list",
            "attachment_download_chunk", "attachment_download_file", "attachment_remove",
            // Account security.
            "export_emergency_kit_pdf",
            // The cloud account's second factor.
            "two_factor_setup", "two_factor_confirm", "two_factor_status", "two_factor_verify",
            "two_factor_disable", "two_factor_regenerate", "two_factor_export",
            "two_factor_start_rotation", "two_factor_confirm_rotation",
            "two_factor_cancel_rotation",
            // Sharing.
            "share_create", "share_get_recipient_pubkeys", "share_sent", "share_inbox",
            "share_get_item", "share_dismiss", "share_revoke",
            // The master password change and its steps.
            "master_password_change", "master_password_change_init_raw",
            "master_password_change_batch_raw", "master_password_change_commit_raw",
            "master_password_change_abort",
            // The cloud account's passkeys and the passkey second factor of a sign-in.
            "account_passkey_list", "account_passkey_add", "account_passkey_rename",
            "account_passkey_revoke", "cancel_account_passkey", "two_factor_passkey_available",
            // Emergency access.
            "emergency_invite", "emergency_invite_raw", "emergency_list_outgoing",
            "emergency_list_incoming", "emergency_accept", "emergency_rotate", "emergency_revoke",
            "emergency_request_access", "emergency_approve", "emergency_reject",
            "emergency_get_vault", "emergency_unlock_vault",
            // The settings window.
            "open_settings_window"}));
}

TEST_F(Dispatch, TheSettingsWindowOpensAtAKnownSectionOrAtGeneral) {
    struct Case {
        const char* body;
        const char* opened;
    };
    const std::vector<Case> cases = {
        {R"({"section":"security","title":"设置"})", "security 设置"},
        {R"({"section":"sharing"})", "sharing <none>"},
        // Exact names only: a capital letter or an unknown name is the general section.
        {R"({"section":"Security"})", "general <none>"},
        {R"({"section":"advanced","title":"Settings"})", "general Settings"},
        {R"({"section":null})", "general <none>"},
        {"{}", "general <none>"},
    };
    const std::uint64_t before = last_activity();
    for (const Case& c : cases) {
        // Cleared for each case so that the comparison sees the one request just made and also
        // fails if the command opened two windows.
        shell_.opened.clear();
        const Answer answer = run(table_, call("open_settings_window", c.body));
        EXPECT_EQ(answer.status, AnswerStatus::Ok) << c.body;
        EXPECT_EQ(text(answer), "null") << c.body;
        EXPECT_EQ(shell_.opened, std::vector<std::string>{c.opened}) << c.body;
    }
    // Opening a window is not the person working with the vault.
    EXPECT_EQ(last_activity(), before);
    // Calls the rule directly: no section at all also gives the general one.
    EXPECT_EQ(commands::settings_section(std::nullopt), "general");

    // The window system's failure reaches the interface as internal, with its own text.
    shell_.window_failure = "Failed to create window: no display";
    const Answer failed = run(table_, call("open_settings_window", R"({"section":"about"})"));
    EXPECT_EQ(failed.status, AnswerStatus::Error);
    EXPECT_EQ(text(failed),
              R"({"code":"internal","message":"Failed to create window: no display"})");
    // The shell had been asked with the right section before it failed, so the error comes from
    // the window and not from reading the arguments.
    EXPECT_EQ(shell_.opened.back(), "about <none>");
}

TEST_F(Dispatch, GetAppStatusFollowsTheAccountFileAndTheSession) {
    EXPECT_EQ(text(run(table_, call("get_app_status"))), R"("first_run")");
    // A folder named like the file is not an account.
    std::filesystem::create_directory(dir_ / "account.json");
    EXPECT_EQ(text(run(table_, call("get_app_status"))), R"("first_run")");
    // The directory has to go first, since a file cannot be created under the same name. The
    // unnamed stream on the next line closes at the end of its statement, so the text is on disk
    // before the command reads it.
    std::filesystem::remove(dir_ / "account.json");
    std::ofstream(dir_ / "account.json") << "not json";
    // Unreadable metadata still counts as an account; the vault is locked.
    EXPECT_EQ(text(run(table_, call("get_app_status"))), R"("locked")");
    // Metadata that cannot be read gives no address, answered as null and not as an error,
    // although the status counts the same file as an account.
    EXPECT_EQ(text(run(table_, call("get_account_email"))), "null");
}

TEST_F(Dispatch, GetAccountEmailAnswersTheStoredAccountsAddress) {
    EXPECT_EQ(text(run(table_, call("get_account_email"))), "null");
    core::account::AccountMeta meta;
    meta.email = "ann@example.com";
    meta.created_at = "2024-05-01T08:15:30Z";
    // Saved to the directory the AppState uses, after a first call that answered null. The next
    // call must find the address, so the earlier result may not be kept.
    ASSERT_TRUE(core::account::AccountStore(dir_).save(meta));
    EXPECT_EQ(text(run(table_, call("get_account_email"))), R"("ann@example.com")");
    EXPECT_EQ(text(run(table_, call("get_app_status"))), R"("locked")");
}

TEST_F(Dispatch, TheExtensionCountsAsConnectedOnlyAfterAnAcceptedToken) {
    // A reference to the shared time itself, so storing to it acts on the next command at once.
    // Zero is its value before any connection.
    auto& last_seen = *state_->extension_last_seen();
    EXPECT_EQ(last_seen.load(), 0u);
    EXPECT_EQ(text(run(table_, call("get_extension_connection_status"))),
              R"({"recently_connected":false})");
    // Moved far from the start because the times are unsigned: at 1'000 seconds, taking away 3600
    // below would wrap round to a huge number. A time equal to now counts as recent and one an
    // hour old does not.
    clock_->set({1'700'000'000, 0});
    const std::int64_t now = clock_->now().seconds;
    last_seen.store(static_cast<std::uint64_t>(now));
    EXPECT_EQ(text(run(table_, call("get_extension_connection_status"))),
              R"({"recently_connected":true})");
    last_seen.store(static_cast<std::uint64_t>(now) - 3600);
    EXPECT_EQ(text(run(table_, call("get_extension_connection_status"))),
              R"({"recently_connected":false})");
}

TEST_F(Dispatch, TheExitGuardFollowsTheMainWindowsEditor) {
    // Another window's report changes nothing.
    EXPECT_EQ(text(run(table_, call("set_unsaved_editor", R"({"dirty":true})", "settings"))),
              "null");
    // The report came from the settings window, so the guard is unchanged; the same body sent from
    // the main window next does block the exit.
    EXPECT_TRUE(lifecycle_.exit_may_proceed());
    run(table_, call("set_unsaved_editor", R"({"dirty":true})"));
    EXPECT_FALSE(lifecycle_.exit_may_proceed());

    const Answer refused =
        run(table_, call("approve_app_restart", R"({"approved":true})", "settings"));
    EXPECT_EQ(refused.status, AnswerStatus::Error);
    EXPECT_EQ(text(refused), R"("Only the main window can approve restart")");
    // A refused approval leaves the guard closed: the window is checked before anything is
    // changed.
    EXPECT_FALSE(lifecycle_.exit_may_proceed());

    run(table_, call("approve_app_restart", R"({"approved":true})"));
    EXPECT_TRUE(lifecycle_.exit_may_proceed());
    // Approval can be taken back. The unsaved edit is still on record, so the exit is blocked
    // again at once.
    run(table_, call("approve_app_restart", R"({"approved":false})"));
    EXPECT_FALSE(lifecycle_.exit_may_proceed());
    run(table_, call("approve_app_restart", R"({"approved":true})"));
    // A new edit withdraws the approval.
    run(table_, call("set_unsaved_editor", R"({"dirty":true})"));
    EXPECT_FALSE(lifecycle_.exit_may_proceed());

    // Nothing so far has asked the shell to quit: approving a restart just opens the guard, while
    // confirm_app_exit both approves the exit and requests it, with status 0, even though the
    // editor is still unsaved.
    EXPECT_TRUE(shell_.exits.empty());
    EXPECT_EQ(text(run(table_, call("confirm_app_exit"))), "null");
    EXPECT_TRUE(lifecycle_.exit_approved());
    EXPECT_TRUE(lifecycle_.exit_may_proceed());
    EXPECT_EQ(shell_.exits, std::vector<int>{0});
    // None of these count as activity.
    EXPECT_EQ(last_activity(), 1'000u);
}

}  // namespace dispatcher_test
}  // namespace
}  // namespace corvane::desktop
