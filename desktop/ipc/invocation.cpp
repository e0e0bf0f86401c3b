/*
 * Funnels every kind of answer into one private send, which gives up the responder as it answers.
 * Holding a responder therefore means an answer is still owed, and a reply that is overwritten or
 * destroyed in that state sends a failure first.
 */
#include "desktop/ipc/invocation.hpp"

#include "common/json/writer.hpp"
#include "common/log.hpp"

namespace corvane::desktop {

common::SecretString json_string(std::string_view text) {
    common::json::Writer writer;
    writer.string(text);
    return writer.take_secret();
}

Reply& Reply::operator=(Reply&& other) noexcept {
    // Without this check, moving a reply onto itself would answer it with the failure text.
    if (this != &other) {
        if (responder_) send(AnswerStatus::Error, json_string(kUnansweredText));
        responder_ = std::move(other.responder_);
    }
    return *this;
}

Reply::~Reply() {
    if (responder_) send(AnswerStatus::Error, json_string(kUnansweredText));
}

void Reply::ok(common::SecretString json) { send(AnswerStatus::Ok, std::move(json)); }

void Reply::error(common::SecretString json) { send(AnswerStatus::Error, std::move(json)); }

void Reply::error_text(std::string_view text) { send(AnswerStatus::Error, json_string(text)); }

void Reply::not_found(std::string_view name) {
    std::string text = "Command ";
    text += name;
    text += " not found";
    common::log_warn(common::log_escape(text));
    send(AnswerStatus::NotFound, json_string(text));
}

void Reply::send(AnswerStatus status, common::SecretString json) {
    // Taken out first: whatever happens inside, this reply never answers again.
    std::unique_ptr<Responder> responder = std::move(responder_);
    // Null after an earlier answer, or in a default or moved-from reply; the new answer is then
    // dropped.
    if (responder) responder->send(Answer{status, std::move(json)});
}

}  // namespace corvane::desktop
