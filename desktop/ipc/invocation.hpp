// One command invocation as the windowing layer hands it over: the name as sent, the
// request body, the calling window and the one-shot way to answer it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace corvane::desktop {

// How the invocation ends up at the page: a result, a failure of the command, or the
// framework's answer for a name it does not know.
enum class AnswerStatus : std::uint8_t { Ok, Error, NotFound };

struct Answer {
    AnswerStatus status = AnswerStatus::Ok;
    // JSON text. Results and arguments may hold secrets, so answers live in wiping memory.
    common::SecretString json;
};

// The windowing layer's end of an invocation. `send` is called exactly once, from any
// thread; delivering the answer to the page is the implementation's business.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void send(Answer answer) noexcept = 0;
};

// Answers an invocation exactly once: later answers are dropped, and a reply that is
// destroyed unanswered (a task that ended early, a runtime that stopped) still sends a
// failure, so the page's call never hangs.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::unique_ptr<Responder> responder) : responder_(std::move(responder)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void ok(common::SecretString json);
    void error(common::SecretString json);
    // A failure whose value is plain text, sent as a JSON string.
    void error_text(std::string_view text);
    // The framework's answer for a name no command has: "Command <name> not found".
    void not_found(std::string_view name);

    bool answered() const noexcept { return responder_ == nullptr; }

private:
    void send(AnswerStatus status, common::SecretString json);

    std::unique_ptr<Responder> responder_;
};

// Sent by a reply that is dropped without an answer.
inline constexpr std::string_view kUnansweredText = "The command ended without an answer";

// A JSON string holding `text`.
common::SecretString json_string(std::string_view text);

struct Body {
    enum class Kind : std::uint8_t { Json, Raw };
    Kind kind = Kind::Json;
    common::SecretBytes bytes;

    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

struct Invocation {
    std::string command;  // exactly as sent
    Body body;
    std::string window;  // label of the calling window ("main", "settings")
    Reply reply;
    // Made by the page on its own (a timer, an event), not by a person: it never counts as
    // activity, so a page left open cannot hold auto-lock off.
    bool background = false;
};

}  // namespace corvane::desktop
