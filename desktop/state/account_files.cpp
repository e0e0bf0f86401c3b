#include "desktop/state/account_files.hpp"

#include "common/log.hpp"
#include "desktop/state/app_state.hpp"
#include "runtime/account_store.hpp"

namespace corvane::desktop::account {

std::expected<void, std::string> save(const AppState& state, const runtime::AccountMeta& meta) {
    return runtime::AccountStore(state.data_dir()).save(meta);
}

std::expected<void, std::string> persist_v1_key_material(const AppState& state) {
    return runtime::AccountStore(state.data_dir()).persist_v1_key_material(*state.session());
}

void set_cloud_reauth(const AppState& state, bool needed) {
    if (auto changed = runtime::AccountStore(state.data_dir()).set_cloud_reauth(needed); !changed) {
        common::log_warn("Failed to update cloud reauthentication marker: " + changed.error());
    }
}

}  // namespace corvane::desktop::account
