// The read routes of the local API: fill, TOTP, search, match and items by ids. Each reads
// its JSON body, checks the token, binds the request to the current vault session, reads,
// and checks the session again just before answering, so that nothing read under one
// session is sent after it was locked or replaced.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"

namespace corvane::vault {
struct Field;
}

namespace corvane::desktop::bridge {

// How many items a match answers at most, and a search without a limit.
inline constexpr std::size_t kMatchLimit = 10;
inline constexpr std::size_t kDefaultSearchLimit = 20;
inline constexpr std::size_t kMaxRecentItems = 10;

// A text field whose id or label names a user name, account, login or e-mail address, and
// not a note.
bool is_username_field(const vault::Field& field);

// 200 {"session_id", "updated_at", "username", "password", "url", "totp"}.
boost::asio::awaitable<HttpResponse> handle_fill(std::shared_ptr<IpcState> state,
                                                 HttpRequest request);
// 200 {"code", "remaining"} of the item's first TOTP field that parses.
boost::asio::awaitable<HttpResponse> handle_totp(std::shared_ptr<IpcState> state,
                                                 HttpRequest request);
// 200 [{"id", "name", "subtitle", "item_type", "favorite"}, ...] for each of the three.
boost::asio::awaitable<HttpResponse> handle_search(std::shared_ptr<IpcState> state,
                                                   HttpRequest request);
boost::asio::awaitable<HttpResponse> handle_match(std::shared_ptr<IpcState> state,
                                                  HttpRequest request);
boost::asio::awaitable<HttpResponse> handle_items_by_ids(std::shared_ptr<IpcState> state,
                                                         HttpRequest request);

}  // namespace corvane::desktop::bridge
