// The account file's store (core/account) applied to the application-data folder
// the program was started with (`AppState::data_dir`, from `data_dir()`).
#pragma once

#include <string_view>

#include <expected>
#include <string>

#include "core/account/account_meta.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::account {

// Writes "account.json" atomically (folder created 0700 when missing); the store's
// error text is passed through.
std::expected<void, std::string> save(const AppState& state,
                                      const core::account::AccountMeta& meta);

// Stores the unlocked session's key material, sealed under the session's key, as
// `enc_v1_key_material` in "account.json"; the store's error text is passed through.
std::expected<void, std::string> persist_v1_key_material(const AppState& state);

// Writes (flag set) or removes the marker ".cloud_needs_reauth". A failure is logged as
// a warning and otherwise ignored: the marker only hastens the next sign-in prompt.
void set_cloud_reauth(const AppState& state, bool needed);
// The mark with its reason (AccountStore::set_cloud_reauth_reason), logged alike.
void set_cloud_reauth_reason(const AppState& state, std::string_view reason);

}  // namespace corvane::desktop::account
