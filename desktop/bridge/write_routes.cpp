/*
 * Carries out the two requests of the local API that act: saving a login and copying a secret to
 * the clipboard. The handlers parse the body and run save_operation or clipboard_operation on the
 * blocking pool. Both check the token, bind the session and then hold the idempotency cache's
 * mutex from lookup to insert, so a repeated operation id gets the first answer instead of a
 * second effect. Only successes are cached; after an error the same id runs again.
 */
#include "desktop/bridge/write_routes.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/json/json.hpp"
#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/hash.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/bridge/json_body.hpp"
#include "desktop/bridge/read_routes.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/state/update_recovery.hpp"
#include "storage/database.hpp"
#include "vault/item.hpp"

namespace corvane::desktop::bridge {

namespace {

namespace net = boost::asio;
namespace j = common::json;

using Digest = std::array<std::uint8_t, 32>;

struct SaveAnswerBody {
    std::string id;
    std::string session_id;
    bool updated = false;
};

// Exactly one of value and item_id must be set. The record itself accepts both or neither;
// clipboard_operation refuses them.
struct ClipboardRequest {
    std::optional<common::SecretString> value;
    std::optional<common::Uuid> item_id;
    common::Uuid operation_id;
    std::uint64_t clear_after_ms = 0;
    std::string expected_session_id;
};

struct ClipboardAnswer {
    std::uint64_t clear_after_ms = 0;
    bool copied = true;
    std::string session_id;
};

constexpr auto json_record(std::type_identity<SaveAnswerBody>) {
    return j::record<SaveAnswerBody>("SaveAnswer", j::required("id", &SaveAnswerBody::id),
                                     j::required("session_id", &SaveAnswerBody::session_id),
                                     j::required("updated", &SaveAnswerBody::updated));
}
constexpr auto json_record(std::type_identity<ClipboardRequest>) {
    return j::record<ClipboardRequest>(
        "ClipboardRequest", j::omitted("value", &ClipboardRequest::value),
        j::omitted("item_id", &ClipboardRequest::item_id),
        j::required("operation_id", &ClipboardRequest::operation_id),
        j::required("clear_after_ms", &ClipboardRequest::clear_after_ms),
        j::required("expected_session_id", &ClipboardRequest::expected_session_id));
}
constexpr auto json_record(std::type_identity<ClipboardAnswer>) {
    return j::record<ClipboardAnswer>(
        "ClipboardAnswer", j::required("clear_after_ms", &ClipboardAnswer::clear_after_ms),
        j::required("copied", &ClipboardAnswer::copied),
        j::required("session_id", &ClipboardAnswer::session_id));
}

// Both bounds are allowed values: one second up to two minutes.
constexpr std::uint64_t kMinClearAfterMs = 1000;
constexpr std::uint64_t kMaxClearAfterMs = 120000;
constexpr std::size_t kMaxCopyBytes = 128 * 1024;

Digest sha256_of(std::span<const std::uint8_t> bytes) {
    crypto::Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// Without an update gate nothing is read-only.
bool read_only(const IpcState& state) {
    return state.update_gate && state.update_gate->read_only();
}

// Every key in declared order, absent values as null; the text holds the password and
// wipes itself once hashed.
Digest save_fingerprint(const SaveRequest& save) {
    const common::SecretString text = j::write_secret(save);
    return sha256_of(text.bytes());
}

// The first field whose value is a password the user could paste: an empty one is passed
// over, so that "copied" never stands for an empty clipboard.
const common::SecretString* first_password(const vault::VaultItem& item) {
    for (const auto& section : item.sections) {
        for (const auto& field : section.fields) {
            if (field.field_type == vault::FieldType::Password && !field.value.empty())
                return &field.value;
        }
    }
    return nullptr;
}

// Runs the binding again with the id of the session already bound, and drops the new context: only
// whether it still holds matters.
std::expected<void, HttpResponse> check_session(IpcState& state, const std::string& session_id) {
    auto again = bridge_context(state, session_id);
    if (!again) return std::unexpected(std::move(again.error()));
    return {};
}

std::expected<std::string, HttpResponse> clipboard_operation(IpcState& state,
                                                             const HttpRequest& request,
                                                             const ClipboardRequest& body) {
    if (auto accepted = verify_token(request, state); !accepted)
        return std::unexpected(std::move(accepted.error()));
    auto context = bridge_context(state, body.expected_session_id);
    if (!context) return std::unexpected(std::move(context.error()));
    const std::string& session_id = context->session_id;

    // Comparing the two has_value results with != is true only when exactly one is set. A
    // clear_after_ms of 999 or 120001 fails, and a given value must hold 1 to 131072 bytes.
    const bool valid =
        body.value.has_value() != body.item_id.has_value() &&
        body.clear_after_ms >= kMinClearAfterMs && body.clear_after_ms <= kMaxClearAfterMs &&
        (!body.value || (!body.value->empty() && body.value->size() <= kMaxCopyBytes));
    if (!valid) return std::unexpected(err_invalid_input("Invalid copy request"));
    // The prefix keeps copies apart from saves, which share this cache: the same operation id used
    // for both gives two different keys.
    std::string key = "clipboard:" + session_id + ":" + body.operation_id.to_string();

    // Held until the answer is stored. Were it released after the lookup, two copies of one
    // request could both miss and both reach the clipboard.
    std::lock_guard cache_lock(state.idempotency_cache.mutex);
    state.idempotency_cache.prune(state.clock->monotonic());

    // The text is fetched before the cache is searched, because the fingerprint is taken over it.
    // For an item this means that a repeat after its password changed is refused, not answered
    // from the cache.
    common::SecretString text;
    if (body.item_id) {
        auto item = state.session->get_item(*body.item_id);
        if (!item) return std::unexpected(map_core_err(item.error()));
        const common::SecretString* password = first_password(*item);
        if (password == nullptr) return std::unexpected(err_invalid_input("Item has no password"));
        text = *password;
    } else {
        text = *body.value;
    }
    const Digest digest = sha256_of(text.bytes());

    if (auto found = state.idempotency_cache.entries.find(key);
        found != state.idempotency_cache.entries.end()) {
        if (found->second.fingerprint == digest) return found->second.answer;
        return std::unexpected(err_invalid_input("Copy operation reused with different data"));
    }

    // Waiting for the mutex and reading the item take time, so the binding is checked again right
    // before the secret leaves the vault.
    if (auto checked = check_session(state, session_id); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!state.clipboard)
        return std::unexpected(ipc_error(500, {"internal", std::string(kClipboardUnavailable)}));
    if (auto copied = state.clipboard->copy_with_expiry_ms(text, body.clear_after_ms); !copied)
        return std::unexpected(ipc_error(500, {"internal", std::move(copied.error())}));
    // Locked or replaced while the copy was made: the secret comes off again at once.
    if (auto checked = check_session(state, session_id); !checked) {
        state.clipboard->clear_owned();
        return std::unexpected(std::move(checked.error()));
    }

    // Reached only when the copy was made and the session still held, so a cached answer never
    // stands for a copy that was taken back.
    std::string answer = j::write(ClipboardAnswer{
        .clear_after_ms = body.clear_after_ms, .copied = true, .session_id = session_id});
    state.idempotency_cache.insert(
        std::move(key),
        {.stored_at = state.clock->monotonic(), .fingerprint = digest, .answer = answer});
    return answer;
}

}  // namespace

// The reference points into item.sections; adding another section may move the elements and leave
// it dangling, so use it at once.
vault::Section& default_section_mut(vault::VaultItem& item) {
    for (auto& section : item.sections) {
        if (section.id == "default") return section;
    }
    item.sections.push_back(vault::Section::create("default", "Details"));
    return item.sections.back();
}

// Looks for the field by type, not by id, across the sections in order. The first match gets the
// new value but keeps its own id and label; the new field's names count only when no field of that
// type exists.
void upsert_field(vault::VaultItem& item, vault::FieldType kind, vault::Field field) {
    for (auto& section : item.sections) {
        for (auto& existing : section.fields) {
            if (existing.field_type == kind) {
                existing.value = std::move(field.value);
                return;
            }
        }
    }
    default_section_mut(item).add_field(std::move(field));
}

// An absent value leaves the item's field alone, while a present one overwrites even if it is
// empty. Fields of other types are not touched, so an update keeps them.
void apply_submitted_credentials(vault::VaultItem& item,
                                 const std::optional<common::SecretString>& username,
                                 const std::optional<common::SecretString>& password,
                                 const std::optional<common::SecretString>& url) {
    if (username) {
        bool placed = false;
        for (auto& section : item.sections) {
            for (auto& field : section.fields) {
                // The same test handle_fill uses to choose a user name, except that empty fields
                // count here, so an empty one is filled instead of a second being added.
                if (field.field_type == vault::FieldType::Email || is_username_field(field)) {
                    field.value = *username;
                    placed = true;
                    // Leaves only the inner loop; placed then ends the outer one, so that a single
                    // field is changed.
                    break;
                }
            }
            if (placed) break;
        }
        if (!placed) {
            // Created with the Email type, so the next update finds it by type.
            default_section_mut(item).add_field(
                vault::Field::email("username", "Username", username->view()));
        }
    }
    if (password) {
        upsert_field(item, vault::FieldType::Password,
                     vault::Field::password("password", "Password", password->view()));
    }
    if (url)
        upsert_field(item, vault::FieldType::Url, vault::Field::url("url", "URL", url->view()));
}

// Checks run from the caller to the data: token, read-only state, session, operation id, cache,
// then the item itself. Nothing is written before save_item_in_session, so each earlier return
// leaves the vault as it was.
std::expected<SaveAnswer, HttpResponse> save_operation(IpcState& state, const HttpRequest& request,
                                                       const SaveRequest& save) {
    if (auto accepted = verify_token(request, state); !accepted)
        return std::unexpected(std::move(accepted.error()));
    if (read_only(state))
        return std::unexpected(err_invalid_input("Emergency access is read-only"));
    auto context = bridge_context(state, save.expected_session_id);
    if (!context) return std::unexpected(std::move(context.error()));

    std::optional<common::Uuid> operation_id;
    if (save.operation_id) {
        auto parsed = common::Uuid::parse(*save.operation_id);
        if (!parsed) return std::unexpected(err_invalid_input("invalid operation_id"));
        // The cache key starts with the session id. An unbound retry after a new unlock would be
        // looked up under another key and miss the first answer.
        if (!save.expected_session_id)
            return std::unexpected(err_invalid_input("operation_id requires a bound session"));
        operation_id = *parsed;
    }
    // Covers the whole body, so the same operation id with any changed value, even just the name,
    // counts as different credentials.
    const Digest fingerprint = save_fingerprint(save);

    // Held through the write and the insert, so a retry that arrives while the first request is
    // still saving waits and then finds its answer.
    std::lock_guard cache_lock(state.idempotency_cache.mutex);
    state.idempotency_cache.prune(state.clock->monotonic());
    std::string key;
    if (operation_id) {
        key = context->session_id + ":" + operation_id->to_string();
        if (auto found = state.idempotency_cache.entries.find(key);
            found != state.idempotency_cache.entries.end()) {
            if (found->second.fingerprint == fingerprint) return found->second.answer;
            return std::unexpected(
                err_invalid_input("operation_id reused for different credentials"));
        }
    }
    // A bound client must say which version of the login it saw; otherwise its update could
    // overwrite a newer change it never read.
    if (save.item_id && save.expected_session_id && !save.expected_updated_at) {
        return std::unexpected(
            err_invalid_input("bound login updates require expected_updated_at"));
    }

    vault::VaultItem item;
    std::optional<common::Timestamp> precondition;
    if (save.item_id) {
        auto id = common::Uuid::parse(*save.item_id);
        if (!id) return std::unexpected(err_invalid_input("invalid item_id"));
        auto stored = state.session->get_item(*id);
        if (!stored) return std::unexpected(map_core_err(stored.error()));
        if (stored->item_type != vault::ItemType::Login) {
            return std::unexpected(
                err_invalid_input("only login items can be updated from the extension"));
        }
        // An unbound update without a time falls back to the one just read, which can only reveal
        // a change made between this read and the write. It must be taken before stored is moved
        // from below.
        precondition = save.expected_updated_at.value_or(stored->updated_at);
        item = std::move(*stored);
    } else {
        // The submitted name is used only here; an update keeps the stored one.
        item = vault::VaultItem::create(vault::ItemType::Login, save.name, state.clock->now());
        if (operation_id) {
            // A new login takes the operation id as its id, so that a write whose answer
            // expired from the cache is found again instead of made twice.
            auto existing = state.session->with_db(
                [&](storage::Database& db) { return db.get_item(*operation_id); });
            if (!existing) return std::unexpected(map_core_err(existing.error()));
            if (existing->has_value()) {
                return std::unexpected(ipc_error(
                    409, {"write_unknown", "Login already exists; verify it in Corvane"}));
            }
            item.id = *operation_id;
        }
    }
    apply_submitted_credentials(item, save.username, save.password, save.url);
    // Passes the generation bound at the start, not the current one, so the write is tied to the
    // session that was checked.
    if (auto saved = state.session->save_item_in_session(item, context->generation, precondition);
        !saved) {
        return std::unexpected(map_core_err(saved.error()));
    }
    // Called only after a successful save, while the cache mutex is still held: a callback that
    // waited for another save or copy to finish would block for good.
    if (state.vault_changed && *state.vault_changed) (*state.vault_changed)();

    std::string answer = j::write(SaveAnswerBody{.id = item.id.to_string(),
                                                 .session_id = context->session_id,
                                                 .updated = save.item_id.has_value()});
    // A save without an operation id is not cached, so sending it again writes again.
    if (operation_id) {
        state.idempotency_cache.insert(
            std::move(key),
            {.stored_at = state.clock->monotonic(), .fingerprint = fingerprint, .answer = answer});
    }
    return answer;
}

// The body is moved into the job, so the submitted secrets live as long as the job does and no
// copy stays in this frame.
net::awaitable<HttpResponse> handle_save(std::shared_ptr<IpcState> state, HttpRequest request) {
    auto body = read_secret_json_body<SaveRequest>(request);
    if (!body) co_return std::move(body.error());
    auto job = [state = std::move(state), request = std::move(request),
                save = std::move(*body)]() -> HttpResponse {
        auto answer = save_operation(*state, request, save);
        if (!answer) return std::move(answer.error());
        return json_response(200, std::move(*answer));
    };
    co_return co_await on_blocking_pool(std::move(job));
}

// Same frame as handle_save. The text from clipboard_operation is already JSON and goes out
// unchanged, whether fresh or from the cache.
net::awaitable<HttpResponse> handle_clipboard(std::shared_ptr<IpcState> state,
                                              HttpRequest request) {
    auto body = read_secret_json_body<ClipboardRequest>(request);
    if (!body) co_return std::move(body.error());
    auto job = [state = std::move(state), request = std::move(request),
                copy = std::move(*body)]() -> HttpResponse {
        auto answer = clipboard_operation(*state, request, copy);
        if (!answer) return std::move(answer.error());
        return json_response(200, std::move(*answer));
    };
    co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace corvane::desktop::bridge
