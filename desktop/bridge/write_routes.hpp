// The write routes of the local API: save a login and copy a secret to the clipboard.
// Each write is idempotent per operation id: its answer stays in the idempotency cache
// for 300 s and a repeated request with the same data gets it again without writing.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/bridge/http_server.hpp"
#include "desktop/bridge/ipc_state.hpp"
#include "vault/field.hpp"

namespace corvane::vault {
struct Section;
struct VaultItem;
}  // namespace corvane::vault

namespace corvane::desktop::bridge {

// The save answer {"id", "session_id", "updated"} as JSON text.
using SaveAnswer = std::string;

// The save operation: token, session, the cache, the vault write. Also run by the
// candidate commit with the candidate's stored request. Blocks: run it on the blocking pool.
std::expected<SaveAnswer, HttpResponse> save_operation(IpcState& state, const HttpRequest& request,
                                                       const SaveRequest& save);

// Writes each given value into the item: the user name into its first e-mail or user-name
// field (else a new one), the password and the web address through upsert_field.
void apply_submitted_credentials(vault::VaultItem& item,
                                 const std::optional<common::SecretString>& username,
                                 const std::optional<common::SecretString>& password,
                                 const std::optional<common::SecretString>& url);

// The first field of that kind takes the new field's value; with none, the new field is
// appended to the default section.
void upsert_field(vault::VaultItem& item, vault::FieldType kind, vault::Field field);

// The item's section with id "default", appended (label "Details") when missing.
vault::Section& default_section_mut(vault::VaultItem& item);

// POST /api/save: 200 with the save answer.
boost::asio::awaitable<HttpResponse> handle_save(std::shared_ptr<IpcState> state,
                                                 HttpRequest request);
// POST /api/clipboard: 200 {"clear_after_ms", "copied", "session_id"}.
boost::asio::awaitable<HttpResponse> handle_clipboard(std::shared_ptr<IpcState> state,
                                                      HttpRequest request);

}  // namespace corvane::desktop::bridge
