/*
 * Answers the five read requests of the local API from the unlocked vault. Each handler is thin:
 * it hands a work lambda to read_route, which parses the body, then moves to the blocking pool,
 * checks the token, binds the request to a vault session, runs the lambda and checks the session
 * once more before the JSON goes out. The lambdas take only what the frame has already checked and
 * answer either text or a ready error response. fill and totp share read_item and totp_now;
 * search, match and items by ids share the SearchItem shape, which carries no field values.
 */
#include "desktop/bridge/read_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "core/session/session_handle.hpp"
#include "crypto/totp.hpp"
#include "desktop/bridge/guards.hpp"
#include "desktop/bridge/json_body.hpp"
#include "desktop/state/blocking_pool.hpp"
#include "vault/item.hpp"
#include "vault/summary.hpp"
#include "vault/url_host.hpp"

namespace corvane::desktop::bridge {

namespace {

namespace net = boost::asio;

// Body of fill and totp. The id stays text here, so that a malformed one gets the "invalid
// item_id" answer of item_id_of instead of failing as a bad body.
struct ItemRequest {
    std::string item_id;
    std::optional<std::string> expected_session_id;
};

// The limit is read as 64 bits whatever the platform's size_t is; handle_search narrows it.
struct SearchRequest {
    std::optional<std::string> query;
    std::optional<std::string> url;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> expected_session_id;
};

struct MatchRequest {
    std::string url;
    std::optional<std::string> expected_session_id;
};

// The session id is required here, unlike in the other read bodies; read_route turns it into an
// optional that is set in each case.
struct ItemsByIdsRequest {
    std::vector<common::Uuid> ids;
    std::string expected_session_id;
};

// session_id and updated_at are the values a bound update hands back as expected_session_id and
// expected_updated_at, so both must describe the same read of the item as the credentials beside
// them.
struct FillResponse {
    std::string session_id;
    common::Timestamp updated_at;
    std::optional<common::SecretString> username{};
    std::optional<common::SecretString> password{};
    std::optional<common::SecretString> url{};
    std::optional<common::SecretString> totp{};
};

// remaining counts whole seconds, from the full period down to 1.
struct TotpResponse {
    common::SecretString code;
    std::uint64_t remaining = 0;
};

struct SearchItem {
    std::string id;
    common::SecretString name;
    common::SecretString subtitle;
    std::string item_type;
    bool favorite = false;
};

namespace j = common::json;

constexpr auto json_record(std::type_identity<ItemRequest>) {
    return j::record<ItemRequest>(
        "ItemRequest", j::required("item_id", &ItemRequest::item_id),
        j::omitted("expected_session_id", &ItemRequest::expected_session_id));
}
constexpr auto json_record(std::type_identity<SearchRequest>) {
    return j::record<SearchRequest>(
        "SearchRequest", j::omitted("query", &SearchRequest::query),
        j::omitted("url", &SearchRequest::url), j::omitted("limit", &SearchRequest::limit),
        j::omitted("expected_session_id", &SearchRequest::expected_session_id));
}
constexpr auto json_record(std::type_identity<MatchRequest>) {
    return j::record<MatchRequest>(
        "MatchRequest", j::required("url", &MatchRequest::url),
        j::omitted("expected_session_id", &MatchRequest::expected_session_id));
}
constexpr auto json_record(std::type_identity<ItemsByIdsRequest>) {
    return j::record<ItemsByIdsRequest>(
        "ItemsByIdsRequest", j::required("ids", &ItemsByIdsRequest::ids),
        j::required("expected_session_id", &ItemsByIdsRequest::expected_session_id));
}
// Absent values are written as null, never left out.
constexpr auto json_record(std::type_identity<FillResponse>) {
    return j::record<FillResponse>(
        "FillResponse", j::required("session_id", &FillResponse::session_id),
        j::required("updated_at", &FillResponse::updated_at),
        j::optional("username", &FillResponse::username),
        j::optional("password", &FillResponse::password), j::optional("url", &FillResponse::url),
        j::optional("totp", &FillResponse::totp));
}
constexpr auto json_record(std::type_identity<TotpResponse>) {
    return j::record<TotpResponse>("TotpResponse", j::required("code", &TotpResponse::code),
                                   j::required("remaining", &TotpResponse::remaining));
}
constexpr auto json_record(std::type_identity<SearchItem>) {
    return j::record<SearchItem>("SearchItem", j::required("id", &SearchItem::id),
                                 j::required("name", &SearchItem::name),
                                 j::required("subtitle", &SearchItem::subtitle),
                                 j::required("item_type", &SearchItem::item_type),
                                 j::required("favorite", &SearchItem::favorite));
}

// What a route's own work answers: the JSON text, and whether the session is checked
// again before it is sent (not for an answer that read nothing of the vault).
struct RouteAnswer {
    std::string json;
    // True by default, so a new route gets the second session check unless it opts out; only an
    // answer that holds nothing from the vault may do so.
    bool recheck = true;
};

// The frame every read route shares: body, token, session binding, the route's work on
// the blocking pool, the session check again, the answer.
template <class Body, class Work>
net::awaitable<HttpResponse> read_route(std::shared_ptr<IpcState> state, HttpRequest request,
                                        Work work) {
    // The body is parsed on the coroutine, before any work is queued, so a body that cannot be
    // read costs no pool thread.
    auto body = read_json_body<Body>(request);
    if (!body) co_return std::move(body.error());
    // The job owns the state, request, body and work, because it runs on the pool and must not
    // depend on this frame's parameters, which have been moved from. It is not mutable, so the
    // work sees the body as const.
    auto job = [state = std::move(state), request = std::move(request), body = std::move(*body),
                work = std::move(work)]() -> HttpResponse {
        if (auto accepted = verify_token(request, *state); !accepted) return accepted.error();
        const std::optional<std::string> expected = body.expected_session_id;
        // Without an expected id the request is bound to the session current at this moment.
        // context->session_id names that session either way, which is what lets the second check
        // cover unbound requests too.
        auto context = bridge_context(*state, expected);
        if (!context) return std::move(context.error());
        std::expected<RouteAnswer, HttpResponse> answer = work(*state, body, *context);
        // An error from the work goes out as it is, without the second check.
        if (!answer) return std::move(answer.error());
        if (answer->recheck) {
            // A lock or a new unlock since the binding: what was read is dropped unsent.
            if (auto again = bridge_context(*state, context->session_id); !again)
                return std::move(again.error());
        }
        return json_response(200, std::move(answer->json));
    };
    co_return co_await on_blocking_pool(std::move(job));
}

// The serialised text of a type that may hold a secret, for the answer's body.
template <class T>
std::string secret_json(const T& value) {
    const common::SecretString text = j::write_secret(value);
    return std::string(text.view());
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Turns a parse failure into an invalid-input answer that carries the parser's reason, so a
// malformed id is not mistaken for an item that does not exist.
std::expected<common::Uuid, HttpResponse> item_id_of(const ItemRequest& body) {
    auto id = common::Uuid::parse(body.item_id);
    if (!id) return std::unexpected(err_invalid_input("invalid item_id: " + id.error()));
    return *id;
}

// Tests the lock before the id, so a locked vault answers as locked even when the id is malformed.
// The item is returned by value; callers may keep pointers into it only as long as their own copy
// lives.
std::expected<vault::VaultItem, HttpResponse> read_item(IpcState& state, const ItemRequest& body) {
    if (!state.session->is_unlocked()) return std::unexpected(err_vault_locked());
    auto id = item_id_of(body);
    if (!id) return std::unexpected(std::move(id.error()));
    auto item = state.session->get_item(*id);
    if (!item) return std::unexpected(map_core_err(item.error()));
    return std::move(*item);
}

// The code of the time step the bridge's clock is in, and the seconds left in it.
TotpResponse totp_now(const crypto::TotpParams& params, const IpcState& state) {
    // The clock is read once, so that the code and the seconds left belong to the same step. With
    // a period of 30 and now at 1000000015, the counter is 33333333, the remainder 25 and
    // remaining 5. On an exact boundary the remainder is 0 and remaining is 30, never 0.
    const std::uint64_t now = unix_seconds(*state.clock);
    TotpResponse answer;
    answer.code = common::SecretString(
        crypto::generate_hotp(std::span(params.secret.data(), params.secret.size()),
                              now / params.period, params.digits, params.algorithm));
    answer.remaining = params.period - now % params.period;
    return answer;
}

// The id is passed beside the summary, so that items by ids can answer with the very id it was
// asked for.
SearchItem search_item(const vault::VaultItemSummary& summary, const common::Uuid& id) {
    return SearchItem{.id = id.to_string(),
                      .name = summary.name,
                      .subtitle = summary.subtitle,
                      .item_type = std::string(vault::label(summary.item_type)),
                      .favorite = summary.favorite};
}

// Keeps the order of the summaries. An empty list becomes an empty array, not an error.
std::string search_items(const std::vector<vault::VaultItemSummary>& summaries) {
    std::vector<SearchItem> items;
    items.reserve(summaries.size());
    for (const auto& summary : summaries) items.push_back(search_item(summary, summary.id));
    return secret_json(items);
}

}  // namespace

// Only Text fields can pass, so an Email field answers false here and callers test for that type
// themselves. A Password field labelled "User password" is likewise kept out.
bool is_username_field(const vault::Field& field) {
    if (field.field_type != vault::FieldType::Text) return false;
    // The separator keeps a word from forming across the join: id "us" with label "er" gives
    // "us|er", which does not contain "user".
    std::string text = field.id + "|" + field.label;
    for (char& c : text) {
        // Lowers ASCII letters only. The bytes of the Chinese words lie outside A to Z and stay as
        // they are, so those words are compared byte for byte.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The exclusions must come before the word list: id "f1" with label "Account notes" gives
    // "f1|account notes", which holds "account" but is refused for "note".
    if (contains(text, "note") || contains(text, "备注") || contains(text, "说明")) return false;
    for (std::string_view word : {"user", "login", "account", "email", "账号", "用户", "邮箱"}) {
        if (contains(text, word)) return true;
    }
    return false;
}

// One pass over the sections in stored order picks the values. An item with nothing to fill still
// answers 200, with nulls.
net::awaitable<HttpResponse> handle_fill(std::shared_ptr<IpcState> state, HttpRequest request) {
    auto work = [](IpcState& ipc, const ItemRequest& body,
                   const BridgeContext& context) -> std::expected<RouteAnswer, HttpResponse> {
        auto item = read_item(ipc, body);
        if (!item) return std::unexpected(std::move(item.error()));
        FillResponse fill{.session_id = context.session_id, .updated_at = item->updated_at};
        // Points into item, which lives until the lambda returns; the code is computed only after
        // the loop, once it is known which field is used.
        const common::SecretString* totp_text = nullptr;
        for (const auto& section : item->sections) {
            for (const auto& field : section.fields) {
                // Empty values are passed over, so an empty first password does not hide a filled
                // one further down.
                if (field.value.empty()) continue;
                switch (field.field_type) {
                    case vault::FieldType::Email:
                    case vault::FieldType::Text:
                        // The first match in stored order wins, whichever of the two types it has:
                        // a Text field "Login" ahead of an Email field gives the login name, and
                        // the address is then ignored.
                        if (!fill.username && (field.field_type == vault::FieldType::Email ||
                                               is_username_field(field))) {
                            fill.username = field.value;
                        }
                        break;
                    case vault::FieldType::Password:
                        if (!fill.password) fill.password = field.value;
                        break;
                    case vault::FieldType::Url:
                        if (!fill.url) fill.url = field.value;
                        break;
                    case vault::FieldType::Totp:
                        totp_text = &field.value;  // the last one counts
                        break;
                    default:
                        break;
                }
            }
        }
        // A value that does not parse leaves totp null and the rest of the answer intact, whereas
        // handle_totp answers 404 when it finds no usable field.
        if (totp_text != nullptr) {
            if (auto params = crypto::parse_totp_uri(totp_text->view()))
                fill.totp = totp_now(*params, ipc).code;
        }
        return RouteAnswer{secret_json(fill)};
    };
    co_return co_await read_route<ItemRequest>(std::move(state), std::move(request), work);
}

// Returns from inside the loops at the first usable field, so the 404 is reached when the item has
// no TOTP field, only empty ones, or none that parses.
net::awaitable<HttpResponse> handle_totp(std::shared_ptr<IpcState> state, HttpRequest request) {
    auto work = [](IpcState& ipc, const ItemRequest& body,
                   const BridgeContext&) -> std::expected<RouteAnswer, HttpResponse> {
        auto item = read_item(ipc, body);
        if (!item) return std::unexpected(std::move(item.error()));
        for (const auto& section : item->sections) {
            for (const auto& field : section.fields) {
                if (field.field_type != vault::FieldType::Totp || field.value.empty()) continue;
                // The first that parses; a bare secret or another form is passed over.
                if (auto params = crypto::parse_totp_uri(field.value.view()))
                    return RouteAnswer{secret_json(totp_now(*params, ipc))};
            }
        }
        return std::unexpected(ipc_error(404, {"totp_not_configured", "Item has no TOTP field"}));
    };
    co_return co_await read_route<ItemRequest>(std::move(state), std::move(request), work);
}

net::awaitable<HttpResponse> handle_search(std::shared_ptr<IpcState> state, HttpRequest request) {
    auto work = [](IpcState& ipc, const SearchRequest& body,
                   const BridgeContext&) -> std::expected<RouteAnswer, HttpResponse> {
        if (!ipc.session->is_unlocked()) return std::unexpected(err_vault_locked());
        // The default of 20 applies only to an absent limit; a limit that is given is passed on as
        // it is, 0 included.
        const std::uint64_t limit = body.limit.value_or(kDefaultSearchLimit);
        // An absent query searches with the empty string. The clamp matters where size_t is
        // narrower than 64 bits: there a limit of 4294967297 would otherwise wrap to 1 in the
        // cast.
        const auto found = ipc.session->search(
            body.query.value_or(""), static_cast<std::size_t>(std::min<std::uint64_t>(
                                         limit, std::numeric_limits<std::size_t>::max())));
        return RouteAnswer{search_items(found)};
    };
    co_return co_await read_route<SearchRequest>(std::move(state), std::move(request), work);
}

// The host alone, not the whole URL, is what the session is asked to match.
net::awaitable<HttpResponse> handle_match(std::shared_ptr<IpcState> state, HttpRequest request) {
    auto work = [](IpcState& ipc, const MatchRequest& body,
                   const BridgeContext&) -> std::expected<RouteAnswer, HttpResponse> {
        if (!ipc.session->is_unlocked()) return std::unexpected(err_vault_locked());
        // A page without a usable host matches nothing. That empty answer comes from the request
        // alone, so it skips the second session check; the lock test above has still been made.
        const vault::UrlHost page = vault::parse_url_host(body.url);
        if (page.kind != vault::UrlHost::Kind::host || page.host.empty())
            return RouteAnswer{"[]", false};
        return RouteAnswer{search_items(ipc.session->match_uri(page.host, kMatchLimit))};
    };
    co_return co_await read_route<MatchRequest>(std::move(state), std::move(request), work);
}

net::awaitable<HttpResponse> handle_items_by_ids(std::shared_ptr<IpcState> state,
                                                 HttpRequest request) {
    auto work = [](IpcState& ipc, const ItemsByIdsRequest& body,
                   const BridgeContext&) -> std::expected<RouteAnswer, HttpResponse> {
        // Ten ids pass and eleven are refused before any item is read, so the request is never cut
        // short silently.
        if (body.ids.size() > kMaxRecentItems)
            return std::unexpected(err_invalid_input("At most ten recent items"));
        std::vector<SearchItem> items;
        // The answer follows the order of the request, and an id given twice is answered twice.
        for (const auto& id : body.ids) {
            auto item = ipc.session->get_item(id);
            if (!item) {
                // An item that is gone is left out, so the answer may be shorter than the request
                // and callers must pair entries by id, not by position. Any other error, unlike
                // this one, ends the whole request.
                if (item.error().kind() == core::CoreError::Kind::ItemNotFound) continue;
                return std::unexpected(map_core_err(item.error()));
            }
            // Built from the full item through its summary, so entries have the same shape as
            // those of search and match.
            items.push_back(search_item(vault::VaultItemSummary::from(*item), id));
        }
        return RouteAnswer{secret_json(items)};
    };
    co_return co_await read_route<ItemsByIdsRequest>(std::move(state), std::move(request), work);
}

}  // namespace corvane::desktop::bridge
