/*
 * Holds captured logins in memory and answers the requests that put, list, commit and delete them.
 * The handlers go through candidate_route, which parses the body and runs the work on the blocking
 * pool; there the token and the session are checked before the shared candidate map is touched
 * under its lock. A put stores the save request together with its ready-made JSON answer, and a
 * list joins those stored answers. A commit copies the request out, saves it with the lock
 * released, then swaps the request for the save's answer so that a repeat can be answered from the
 * map. The sweeper removes entries on its own timer, so any step that takes the lock again must
 * look its entry up again.
 */
#include "desktop/bridge/candidate_routes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/json.hpp"
#include "common/uuid.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/bridge/json_body.hpp"
#include "desktop/bridge/write_routes.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/update_recovery.hpp"
#include "vault/url_host.hpp"

namespace corvane::desktop::bridge {

namespace {

namespace net = boost::asio;
namespace j = common::json;

constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxUsernameBytes = 4096;
constexpr std::size_t kMaxPasswordBytes = 128 * 1024;
constexpr std::size_t kMaxUrlBytes = 4096;
// Wall-clock lifetime: a put at 1000000 ms expires at 1120000 ms. candidate_owned also tests the
// age against kCandidateLifetime, so the shorter of the two decides if only one is changed.
constexpr std::int64_t kCandidateLifetimeMs = 120000;

// The fields of the save request are flattened, so they stand beside the three identifiers in one
// JSON object.
struct CandidatePut {
    common::Uuid candidate_id;
    common::Uuid owner_id;
    common::Uuid tab_key;
    SaveRequest save;
};

// What a caller must name to reach a candidate; candidate_owned compares all three fields with the
// stored ones.
struct CandidateScope {
    common::Uuid owner_id;
    common::Uuid tab_key;
    std::string expected_session_id;
};

struct CandidateAction {
    common::Uuid candidate_id;
    // Optional because delete ignores it; commit refuses a request without it.
    std::optional<common::Uuid> operation_id;
    CandidateScope scope;
};

// Rendered once at put, then reused for repeated puts and for lists. The password is not among its
// fields, so neither answer carries it.
struct PutAnswer {
    std::string candidate_id;
    std::int64_t expires_at_ms = 0;
    std::optional<std::string> item_id;
    std::string kind;
    common::SecretString name;
    std::string session_id;
    common::SecretString url;
    std::optional<common::SecretString> username;
};

struct DeleteAnswer {
    bool deleted = true;
};

constexpr auto json_record(std::type_identity<CandidatePut>) {
    return j::record<CandidatePut>(
        "CandidatePut", j::required("candidate_id", &CandidatePut::candidate_id),
        j::required("owner_id", &CandidatePut::owner_id),
        j::required("tab_key", &CandidatePut::tab_key), j::flattened(&CandidatePut::save));
}
constexpr auto json_record(std::type_identity<CandidateScope>) {
    return j::record<CandidateScope>(
        "CandidateScope", j::required("owner_id", &CandidateScope::owner_id),
        j::required("tab_key", &CandidateScope::tab_key),
        j::required("expected_session_id", &CandidateScope::expected_session_id));
}
constexpr auto json_record(std::type_identity<CandidateAction>) {
    return j::record<CandidateAction>("CandidateAction",
                                      j::required("candidate_id", &CandidateAction::candidate_id),
                                      j::omitted("operation_id", &CandidateAction::operation_id),
                                      j::flattened(&CandidateAction::scope));
}
constexpr auto json_record(std::type_identity<PutAnswer>) {
    return j::record<PutAnswer>(
        "PutAnswer", j::required("candidate_id", &PutAnswer::candidate_id),
        j::required("expires_at_ms", &PutAnswer::expires_at_ms),
        j::optional("item_id", &PutAnswer::item_id), j::required("kind", &PutAnswer::kind),
        j::required("name", &PutAnswer::name), j::required("session_id", &PutAnswer::session_id),
        j::required("url", &PutAnswer::url), j::optional("username", &PutAnswer::username));
}
constexpr auto json_record(std::type_identity<DeleteAnswer>) {
    return j::record<DeleteAnswer>("DeleteAnswer", j::required("deleted", &DeleteAnswer::deleted));
}

// Without an update gate the state counts as writable.
bool read_only(const IpcState& state) {
    return state.update_gate && state.update_gate->read_only();
}

HttpResponse not_found() { return ipc_error(404, {"item_not_found", "Item not found"}); }

// Whether the candidate may be seen and used by this owner and tab in this session now.
bool candidate_owned(const CredentialCandidate& candidate, const CandidateScope& scope,
                     const IpcState& state) {
    // Age is measured on two clocks. The monotonic one ends a candidate even if the wall clock is
    // set back, and the wall clock keeps the promise made in expires_at_ms. Both bounds are
    // strict: at exactly the lifetime or the expiry time the candidate is already refused.
    return candidate.owner_id == scope.owner_id && candidate.tab_key == scope.tab_key &&
           candidate.session_key == scope.expected_session_id &&
           state.clock->monotonic() - candidate.put_at < kCandidateLifetime &&
           candidate.expires_at_ms > state.clock->now().unix_millis();
}

// Copies the text into the response, so a stored answer stays intact for the next request.
HttpResponse text_answer(const common::SecretString& json) {
    return json_response(200, std::string(json.view()));
}

// The web address a candidate is stored with: https only, without credentials, query or
// fragment.
std::expected<std::string, HttpResponse> candidate_url(
    const std::optional<common::SecretString>& url) {
    std::optional<vault::WebUrl> parsed;
    // The length is checked before parsing. A missing, overlong or unparsable address leaves
    // parsed empty and meets the same refusal as a scheme other than https.
    if (url && url->size() <= kMaxUrlBytes) parsed = vault::parse_web_url(url->view());
    if (!parsed || parsed->scheme != "https")
        return std::unexpected(err_invalid_input("Candidate requires a website origin"));
    if (parsed->has_credentials)
        return std::unexpected(err_invalid_input("Website URL must not contain credentials"));
    return parsed->without_query();
}

// Everything that needs only the request is checked before the lock is taken. Repeating a put with
// the same candidate, owner, tab and operation returns the first answer with its first expiry; the
// newer contents are ignored. The body is taken by mutable reference because the save request is
// moved out of it into the map.
HttpResponse put_candidate(IpcState& state, const HttpRequest& request, CandidatePut& put) {
    if (auto accepted = verify_token(request, state); !accepted) return accepted.error();
    if (read_only(state)) return err_invalid_input("Emergency access is read-only");
    SaveRequest& save = put.save;
    if (!save.expected_session_id) return err_invalid_input("Candidate requires a bound session");
    // The generation seen here is compared again under the candidates' lock, since the session can
    // change in between.
    auto context = bridge_context(state, save.expected_session_id);
    if (!context) return std::move(context.error());
    // A missing and a malformed operation_id both leave this empty and are refused together.
    // Keeping the parsed form lets commit compare identifiers rather than spellings.
    std::optional<common::Uuid> operation_id;
    if (save.operation_id) {
        if (auto parsed = common::Uuid::parse(*save.operation_id)) operation_id = *parsed;
    }
    if (!operation_id) return err_invalid_input("Candidate requires operation_id");
    // Limits count bytes, not characters. The name may be empty and the username absent, but a
    // password is required and must not be empty.
    if (save.name.size() > kMaxNameBytes ||
        (save.username && save.username->size() > kMaxUsernameBytes) || !save.password ||
        save.password->empty() || save.password->size() > kMaxPasswordBytes) {
        return err_invalid_input("Invalid candidate size");
    }
    auto url = candidate_url(save.url);
    if (!url) return std::move(url.error());
    // From here on the request holds the reduced address, so the stored request and the answer
    // agree. The answer below dereferences save.url and relies on this assignment.
    save.url = common::SecretString(*url);

    // One lock covers the lookup, the count and the insertion, so two puts racing with the same
    // identifier cannot both store.
    return state.candidates.with_lock([&](PendingCandidates::Map& candidates) -> HttpResponse {
        // Checked under the candidates' lock, which every lock path takes to empty the
        // map: nothing is stored into a session that has just been locked.
        const auto snapshot = state.session->session_snapshot();
        // A different generation means the session checked above is no longer the current one,
        // even if the vault is unlocked again.
        if (!snapshot.unlocked || snapshot.generation != context->generation)
            return err_vault_locked();
        // Looked up before the count is checked, so a repeated put still gets its answer when the
        // map is full.
        if (auto found = candidates.find(put.candidate_id); found != candidates.end()) {
            const CredentialCandidate& held = found->second;
            if (held.owner_id == put.owner_id && held.tab_key == put.tab_key &&
                held.operation_id == *operation_id) {
                return text_answer(held.put_answer);
            }
            return err_invalid_input("Candidate identifier is already in use");
        }
        // The count takes in the whole map: other owners' candidates, and committed ones that have
        // not yet been removed.
        if (candidates.size() >= kMaxCandidates)
            return err_invalid_input("Too many pending credentials; save or dismiss one first");

        const std::int64_t expires_at_ms = state.clock->now().unix_millis() + kCandidateLifetimeMs;
        // Built from copies while save is still whole, because save is moved into the map below. A
        // request with an item_id is reported as "update", one without as "save".
        PutAnswer answer{.candidate_id = put.candidate_id.to_string(),
                         .expires_at_ms = expires_at_ms,
                         .item_id = save.item_id,
                         .kind = save.item_id ? "update" : "save",
                         .name = save.name,
                         .session_id = context->session_id,
                         .url = *save.url,
                         .username = save.username};
        common::SecretString answer_text = j::write_secret(answer);
        // The response must be made before answer_text is moved into the stored candidate.
        HttpResponse response = text_answer(answer_text);
        // The lookup above found no such identifier and the lock is still held, so this adds an
        // entry and never replaces one.
        candidates.insert_or_assign(put.candidate_id,
                                    CredentialCandidate{.session_key = context->session_id,
                                                        .put_at = state.clock->monotonic(),
                                                        .save_request = std::move(save),
                                                        .put_answer = std::move(answer_text),
                                                        .commit_answer = std::nullopt,
                                                        .owner_id = put.owner_id,
                                                        .tab_key = put.tab_key,
                                                        .expires_at_ms = expires_at_ms,
                                                        .operation_id = *operation_id});
        return response;
    });
}

HttpResponse list_candidates(IpcState& state, const HttpRequest& request,
                             const CandidateScope& scope) {
    if (auto accepted = verify_token(request, state); !accepted) return accepted.error();
    auto context = bridge_context(state, scope.expected_session_id);
    if (!context) return std::move(context.error());
    // The array is put together from texts that are already JSON: answers A and B give [A,B], and
    // no match gives [].
    common::SecretString list("[");
    state.candidates.with_lock([&](const PendingCandidates::Map& candidates) {
        bool first = true;
        for (const auto& [id, candidate] : candidates) {
            // Committed candidates stay in the map only to answer repeated commits, so they are
            // left out. The ownership test also hides those that have expired but not yet been
            // swept.
            if (candidate.commit_answer || !candidate_owned(candidate, scope, state)) continue;
            if (!first) list.push_back(',');
            list.append(candidate.put_answer.view());
            first = false;
        }
    });
    list.push_back(']');
    return text_answer(list);
}

// Works in three steps: copy the request under the lock, save without the lock, then record the
// answer under the lock again.
HttpResponse commit_candidate(IpcState& state, const HttpRequest& request,
                              const CandidateAction& action) {
    if (auto accepted = verify_token(request, state); !accepted) return accepted.error();
    auto context = bridge_context(state, action.scope.expected_session_id);
    if (!context) return std::move(context.error());
    if (read_only(state)) return err_invalid_input("Emergency access is read-only");

    std::optional<SaveRequest> save;
    // Holds a value when the commit ends here, which includes the successful answer of an earlier
    // commit; empty means that save was filled and the work goes on.
    std::optional<HttpResponse> refused =
        state.candidates.with_lock([&](PendingCandidates::Map& candidates) {
            const auto found = candidates.find(action.candidate_id);
            if (found == candidates.end() || !candidate_owned(found->second, action.scope, state))
                return std::optional(not_found());
            const CredentialCandidate& held = found->second;
            // The operation must be the one named at put, so knowing the candidate's identifier
            // alone does not commit it.
            if (!action.operation_id || *action.operation_id != held.operation_id)
                return std::optional(err_invalid_input("Candidate operation does not match"));
            // A commit repeated after success gets the recorded answer and does not run the save
            // again.
            if (held.commit_answer) return std::optional(json_response(200, *held.commit_answer));
            if (!held.save_request) return std::optional(not_found());
            // Copied rather than moved: if the save fails, the candidate keeps its request and can
            // be committed again until it expires.
            save = *held.save_request;
            return std::optional<HttpResponse>();
        });
    if (refused) return std::move(*refused);

    // The candidates' lock is let go: the save takes the idempotency cache's, and the two
    // are never held together. A second commit racing this one is answered by the cache.
    auto answer = save_operation(state, request, *save);
    if (!answer) return std::move(answer.error());
    state.candidates.with_lock([&](PendingCandidates::Map& candidates) {
        // Found anew by identifier, because a delete or the sweeper may have removed the entry
        // while the lock was free. The save has succeeded either way, so its answer is still
        // returned.
        if (auto found = candidates.find(action.candidate_id); found != candidates.end()) {
            // Once saved, the request and the password in it are no longer needed; the entry lives
            // on with just its answers.
            found->second.save_request.reset();
            found->second.commit_answer = *answer;
        }
    });
    return json_response(200, std::move(*answer));
}

// Has no read-only check, as it drops only the pending entry and writes nothing to the vault.
HttpResponse delete_candidate(IpcState& state, const HttpRequest& request,
                              const CandidateAction& action) {
    if (auto accepted = verify_token(request, state); !accepted) return accepted.error();
    auto context = bridge_context(state, action.scope.expected_session_id);
    if (!context) return std::move(context.error());
    return state.candidates.with_lock([&](PendingCandidates::Map& candidates) -> HttpResponse {
        const auto found = candidates.find(action.candidate_id);
        if (found != candidates.end()) {
            // An expired candidate also fails this test, so it gives 404 until the sweeper removes
            // it; after that the same request reports success.
            if (!candidate_owned(found->second, action.scope, state)) return not_found();
            candidates.erase(found);
        }
        // An identifier that is not in the map is reported as deleted too, so a delete can be
        // repeated.
        return json_response(200, j::write(DeleteAnswer{}));
    });
}

// The frame of the four routes: the body first, then the work on the blocking pool.
template <class Body, class Work>
net::awaitable<HttpResponse> candidate_route(std::shared_ptr<IpcState> state, HttpRequest request,
                                             Work work) {
    // The body is parsed before request is moved into the job below.
    auto body = read_secret_json_body<Body>(request);
    if (!body) co_return std::move(body.error());
    // The job owns the state, the request and the body, so the references passed to work stay
    // valid on the pool's thread. It is mutable because put_candidate moves from the body.
    auto job = [state = std::move(state), request = std::move(request), body = std::move(*body),
                work = std::move(work)]() mutable -> HttpResponse {
        return work(*state, request, body);
    };
    co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace

void sweep_candidates(IpcState& state) {
    const auto snapshot = state.session->session_snapshot();
    if (!snapshot.unlocked) {
        state.candidates.clear();
        return;
    }
    // Entries are matched against the identifier of the current session, so those left from an
    // earlier one go even if no pass ran while the vault was locked.
    state.candidates.prune(state.session_id(snapshot.generation), state.clock->monotonic());
}

// Takes a weak pointer so that this endless task does not keep the state alive by itself.
net::awaitable<void> sweep_candidates_every_second(std::weak_ptr<IpcState> state) {
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer timer(executor);
    for (;;) {
        // Set again only after the previous pass has finished, so passes of this task do not
        // overlap, and the gap between their starts is one second plus the time a pass takes.
        timer.expires_after(std::chrono::seconds(1));
        // as_tuple hands back a cancelled wait as an error code instead of throwing it.
        auto [waited] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (waited) co_return;  // the runtime is stopping
        auto live = state.lock();
        if (!live) co_return;
        // The snapshot waits for the session's database lock.
        auto pass = [live = std::move(live)] { sweep_candidates(*live); };
        co_await on_blocking_pool(std::move(pass));
    }
}

net::awaitable<HttpResponse> handle_candidate_put(std::shared_ptr<IpcState> state,
                                                  HttpRequest request) {
    co_return co_await candidate_route<CandidatePut>(std::move(state), std::move(request),
                                                     &put_candidate);
}

net::awaitable<HttpResponse> handle_candidate_list(std::shared_ptr<IpcState> state,
                                                   HttpRequest request) {
    auto work = [](IpcState& ipc, const HttpRequest& req, CandidateScope& scope) {
        return list_candidates(ipc, req, scope);
    };
    co_return co_await candidate_route<CandidateScope>(std::move(state), std::move(request), work);
}

net::awaitable<HttpResponse> handle_candidate_commit(std::shared_ptr<IpcState> state,
                                                     HttpRequest request) {
    auto work = [](IpcState& ipc, const HttpRequest& req, CandidateAction& action) {
        return commit_candidate(ipc, req, action);
    };
    co_return co_await candidate_route<CandidateAction>(std::move(state), std::move(request), work);
}

// Reads the same body as commit, but an operation_id in it has no effect here.
net::awaitable<HttpResponse> handle_candidate_delete(std::shared_ptr<IpcState> state,
                                                     HttpRequest request) {
    auto work = [](IpcState& ipc, const HttpRequest& req, CandidateAction& action) {
        return delete_candidate(ipc, req, action);
    };
    co_return co_await candidate_route<CandidateAction>(std::move(state), std::move(request), work);
}

}  // namespace corvane::desktop::bridge
