// Setting up a Recovery Code: a new code is drawn, the account's keys are sealed under
// it and deposited with the cloud service, and the code is shown to the user once. This
// device keeps nothing of it.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/state/app_state.hpp"

namespace corvane::desktop::commands {

struct RecoverySetupResult {
    common::SecretString recovery_code;
    std::vector<std::uint8_t> enc_recovery_key;  // the symmetric key sealed under the code
};

constexpr auto json_record(std::type_identity<RecoverySetupResult>) {
    namespace j = common::json;
    return j::record<RecoverySetupResult>(
        "RecoverySetupResult", j::required("recovery_code", &RecoverySetupResult::recovery_code),
        j::required("enc_recovery_key", &RecoverySetupResult::enc_recovery_key));
}

// Needs an unlocked vault signed in to the cloud, with its sharing keys loaded. Once
// the service has accepted the material the code is answered whatever happens to the
// session afterwards: a code the service holds material for must reach the user.
boost::asio::awaitable<AppResult<RecoverySetupResult>> setup_recovery_code(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> recovery_setup_command_rows();

}  // namespace corvane::desktop::commands
