/*
 * Binds the account store to the data folder of the running program: each function builds a store
 * for state.data_dir() and makes one call on it. The two writes of account data return the store's
 * error to the caller, whereas the two marker functions return nothing and only log it.
 */
#include "desktop/state/account_files.hpp"

#include "common/log.hpp"
#include "core/account/account_store.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::account {

std::expected<void, std::string> save(const AppState& state,
                                      const core::account::AccountMeta& meta) {
    return core::account::AccountStore(state.data_dir()).save(meta);
}

std::expected<void, std::string> persist_v1_key_material(const AppState& state) {
    // The session is the runtime's own, shared through AppState, so its state at the moment of
    // this call is what gets stored.
    return core::account::AccountStore(state.data_dir()).persist_v1_key_material(*state.session());
}

void set_cloud_reauth(const AppState& state, bool needed) {
    if (auto changed = core::account::AccountStore(state.data_dir()).set_cloud_reauth(needed);
        !changed) {
        common::log_warn("Failed to update cloud reauthentication marker: " + changed.error());
    }
}

void set_cloud_reauth_reason(const AppState& state, std::string_view reason) {
    if (auto changed =
            core::account::AccountStore(state.data_dir()).set_cloud_reauth_reason(reason);
        !changed) {
        common::log_warn("Failed to update cloud reauthentication marker: " + changed.error());
    }
}

}  // namespace corvane::desktop::account
