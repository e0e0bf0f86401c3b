// The pending credential candidates: a login the extension captured waits in memory, for
// its owner and browser tab only, until it is committed (saved through the save
// operation), deleted, 120 s old, or dropped by a lock or a change of session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"

namespace corvane::desktop::bridge {

// One pass of the sweeper: every candidate goes while the vault is locked, otherwise
// those of another session and those 120 s old or older.
void sweep_candidates(IpcState& state);

// The sweeper task: a pass every second while the state lives.
boost::asio::awaitable<void> sweep_candidates_every_second(std::weak_ptr<IpcState> state);

// POST /api/candidates/put, list, commit and delete.
boost::asio::awaitable<HttpResponse> handle_candidate_put(std::shared_ptr<IpcState> state,
                                                          HttpRequest request);
boost::asio::awaitable<HttpResponse> handle_candidate_list(std::shared_ptr<IpcState> state,
                                                           HttpRequest request);
boost::asio::awaitable<HttpResponse> handle_candidate_commit(std::shared_ptr<IpcState> state,
                                                             HttpRequest request);
boost::asio::awaitable<HttpResponse> handle_candidate_delete(std::shared_ptr<IpcState> state,
                                                             HttpRequest request);

}  // namespace corvane::desktop::bridge
