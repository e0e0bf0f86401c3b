// The sync store: paged pulls in (revision, id) order, pushes with per-item
// conflict detection, and the tickets that open a notice connection.
#include "cloud/routes/sync.hpp"

#include <charconv>
#include <set>

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "sync_protocol/ws_ticket_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// Holds when the query names no limit; on_sync_pull still lowers it to max_page_size where that is
// smaller.
constexpr std::size_t kDefaultPageSize = 500;

// The whole text must be one number in range for T: "12a", " 12" and "+12" are refused, and so is
// a value too large to fit. For "12a" the 12 is already written to out when false comes back, so
// callers must not use out after a failure.
template <class T>
bool parse_integer(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// since goes to both the item page and the folder read of a pull; after, when set, is the
// (revision, id) position from which the next page goes on.
struct PullQuery {
    std::int64_t since = 0;
    std::size_t limit = kDefaultPageSize;
    std::optional<PullCursor> after;
};

// Returns nullopt with problem set to the text of the 400 answer, or a query in which since is not
// negative and limit is at least 1. Keys it does not know are passed over, and absent ones keep
// the defaults of PullQuery.
std::optional<PullQuery> parse_pull_query(std::string_view query, std::string& problem) {
    auto pairs = parse_query(query);
    if (!pairs) {
        problem = "Malformed query string";
        return std::nullopt;
    }
    PullQuery out;
    std::optional<std::int64_t> after_revision;
    std::optional<common::Uuid> after_id;
    for (const auto& [key, value] : *pairs) {
        if (key == "since_revision") {
            if (!parse_integer(value, out.since) || out.since < 0) {
                problem = "since_revision must be a non-negative integer";
                return std::nullopt;
            }
        } else if (key == "limit") {
            if (!parse_integer(value, out.limit) || out.limit == 0) {
                problem = "limit must be a positive integer";
                return std::nullopt;
            }
        } else if (key == "after_revision") {
            std::int64_t revision = 0;
            if (!parse_integer(value, revision)) {
                problem = "after_revision must be an integer";
                return std::nullopt;
            }
            after_revision = revision;
        } else if (key == "after_id") {
            auto id = common::Uuid::parse(value);
            if (!id) {
                problem = "after_id must be a UUID";
                return std::nullopt;
            }
            after_id = *id;
        }
    }
    // Several items can stand at one revision and a page can end between them, so neither half of
    // the cursor marks a place alone.
    if (after_revision.has_value() != after_id.has_value()) {
        problem = "after_revision and after_id go together";
        return std::nullopt;
    }
    if (after_revision) out.after = PullCursor{*after_revision, *after_id};
    return out;
}

HttpResponse on_sync_pull(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    const Bearer& bearer = *call.bearer;
    const Fault fault = call.fault;
    std::string problem;
    const auto query = parse_pull_query(request.query(), problem);
    if (!query) return message_answer(400, problem);
    // A limit that is too large is lowered, not refused: asking for 10000 where max_page_size is
    // 200 gives pages of 200.
    std::size_t limit = std::min(query->limit, service.options().max_page_size);
    // A forced size can only shrink the page further. A forced 0 counts as 1, because a page
    // without items would give the client no new position to go on from.
    if (const auto forced = service.forced_page_size())
        limit = std::min(limit, std::max<std::size_t>(1, *forced));

    // Read before the items, so that the revision told to the client does not run ahead of the
    // page: a push landing between the two reads stays above it and is fetched by the next pull.
    auto revision = service.store().revision(bearer.account_id);
    if (!revision) return storage_failure("pull", revision.error());
    if (!*revision) return unauthorized();
    auto page = service.store().pull_items(bearer.account_id, query->since, query->after, limit,
                                           service.options().max_page_bytes);
    if (!page) return storage_failure("pull", page.error());

    wire::SyncPullResponse answer;
    answer.current_revision = **revision;
    answer.has_more = page->has_more;
    answer.items.reserve(page->items.size());
    for (const auto& item : page->items) answer.items.push_back(to_wire(item));
    if (!page->has_more) {
        // Folders go with the last page, read together with its revision: a
        // folder pushed while the pages were being fetched is then either in
        // this answer or above the revision the client keeps.
        auto folders = service.store().folders_since(bearer.account_id, query->since);
        if (!folders) return storage_failure("pull", folders.error());
        for (const auto& folder : *folders) answer.folders.push_back(to_wire(folder));
        // Stamped with the last page only, so a pull broken off halfway does not count as a
        // finished sync.
        service.stamp_last_sync(bearer.device_id, service.now());
    }

    // The faults bend an answer that was built in the usual way. PullHasMoreEmpty promises more
    // but sends no items; PullRepeatLastItem sends the cursor's own item again, so the client's
    // position does not move. On a first page there is no cursor, and the latter only sets
    // has_more.
    if (fault == Fault::PullHasMoreEmpty) {
        answer.items.clear();
        answer.has_more = true;
    } else if (fault == Fault::PullRepeatLastItem) {
        answer.has_more = true;
        if (query->after) {
            auto repeated = service.store().item(bearer.account_id, query->after->id);
            if (!repeated) return storage_failure("pull", repeated.error());
            answer.items.clear();
            if (*repeated) answer.items.push_back(to_wire(**repeated));
        }
    }
    return json_answer(200, common::json::write(answer));
}

// The checks that refuse a push as a whole come before apply_push, so a refused push changes no
// items or folders. A conflict over a single item is no refusal: it is listed in the 200 answer
// beside the ids that were accepted.
HttpResponse on_sync_push(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    const Bearer& bearer = *call.bearer;
    const Fault fault = call.fault;
    auto account = service.store().account_by_id(bearer.account_id);
    if (!account) return storage_failure("push", account.error());
    if (!*account) return unauthorized();
    if (auto full = service.storage_refusal(request.body.size())) return *full;
    // A push sealed under another key generation must not land: its items
    // would be unreadable for every device on the current keys.
    std::int32_t generation = 0;
    // A missing or unreadable header is answered as a mismatch too, so a client that does not
    // state its generation cannot push. The check needs only the header and runs before the body
    // is parsed.
    const auto header = request.header("x-key-generation");
    if (!header || !parse_integer(trim(*header), generation) ||
        generation != (*account)->key_generation) {
        HttpResponse answer = message_answer(409, "key_generation_mismatch");
        answer.headers.emplace_back("x-error-code", "key_generation_mismatch");
        return answer;
    }
    HttpResponse refusal;
    auto body = read_body<wire::SyncPushRequest>(request, refusal);
    if (!body) return refusal;

    // An id may come once in a push, so that each item has one base_revision to be checked against
    // and one outcome in the answer.
    std::set<common::Uuid> seen;
    std::vector<ItemPush> items;
    items.reserve(body->changes.size());
    const std::size_t max_item = service.options().max_item_bytes;
    for (const auto& change : body->changes) {
        if (!seen.insert(change.item.id).second)
            return message_answer(400, "An item appears more than once in the push");
        // The limit covers the data and the item key together: with a limit of 1000, 980 bytes of
        // data and a key of 40 make 1020 and are refused, while exactly 1000 passes. One item over
        // the limit refuses the whole push.
        const std::size_t sealed =
            change.item.data.size() +
            (change.item.enc_item_key ? change.item.enc_item_key->size() : 0);
        if (sealed > max_item)
            return message_answer(400,
                                  "An item is larger than " + std::to_string(max_item) + " bytes");
        items.push_back(ItemPush{to_stored(change.item), change.base_revision});
    }
    // Emptied because items and folders are checked apart: a folder may carry the same id as an
    // item of this push.
    seen.clear();
    std::vector<StoredFolder> folders;
    folders.reserve(body->folder_changes.size());
    for (const auto& change : body->folder_changes) {
        if (!seen.insert(change.folder.id).second)
            return message_answer(400, "A folder appears more than once in the push");
        folders.push_back(to_stored(change.folder));
    }

    // One reading of the clock serves both the stored changes and detected_at of the conflicts, so
    // the two agree.
    const auto at = service.now();
    auto outcome = service.store().apply_push(bearer.account_id, bearer.device_id, at, items,
                                              std::move(folders));
    if (!outcome) return storage_failure("push", outcome.error());
    service.stamped_by_write(bearer.device_id);

    wire::SyncPushResponse answer;
    answer.accepted = outcome->accepted;
    answer.new_revision = outcome->new_revision;
    for (auto& conflict : outcome->conflicts) {
        // conflict.change is a position in items. It fits body->changes as well, because the loop
        // above adds exactly one entry for each change, in the same order; skipping a change there
        // would pair conflicts with the wrong item.
        const auto& pushed = body->changes[conflict.change].item;
        answer.conflicts.push_back(wire::SyncConflict{.item_id = pushed.id,
                                                      .server_item = to_wire(conflict.server_item),
                                                      .client_item = pushed,
                                                      .detected_at = at});
    }
    // This fault reports a random id that the client never sent as accepted; what the store has
    // applied stays as it is.
    if (fault == Fault::PushAcceptUnsentId) answer.accepted.push_back(common::Uuid::new_v4());
    // Other devices are told only when the push raised the revision. The pushing device is left
    // out, as it learns new_revision from this answer, unless notify_pusher is set; an empty
    // except leaves nobody out.
    if (outcome->raised) {
        const std::optional<common::Uuid> except =
            service.options().notify_pusher ? std::nullopt : std::optional(bearer.device_id);
        service.notify_account(bearer.account_id, sync_notice(outcome->new_revision), except,
                               false);
    }
    return json_answer(200, common::json::write(answer));
}

// The service keeps only the hash of the ticket, together with the account and device of the
// bearer; the ticket itself is given out once, in this answer. The expiry is in milliseconds while
// ticket_ttl counts seconds: a ttl of 30 at 1000000 gives 1030000.
HttpResponse on_ws_ticket(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    auto ticket = new_token();
    if (!ticket) return internal_error();
    const std::int64_t at = service.now().unix_millis();
    service.tickets().add(
        sha256_hex(*ticket), bearer.device_id,
        Service::Ticket{.account_id = bearer.account_id, .device_id = bearer.device_id},
        at + service.options().ticket_ttl.count() * 1000, at);
    return json_answer(
        200, std::string(common::json::write_secret(
                             wire::WsTicketResponse{.ticket = common::SecretString(*ticket)})
                             .view()));
}

}  // namespace

// The handlers dereference call.bearer without a check, so each route here depends on
// Access::Bearer.
RouteFamily sync_family() {
    static constexpr RouteSpec kRoutes[] = {
        {Route::SyncPull, Access::Bearer, on_sync_pull},
        {Route::SyncPush, Access::Bearer, on_sync_push},
        {Route::WsTicket, Access::Bearer, on_ws_ticket},
    };
    return RouteFamily{.name = "sync", .routes = kRoutes, .schema = {}};
}

}  // namespace corvane::cloud::routes
