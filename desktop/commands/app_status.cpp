#include "desktop/commands/app_status.hpp"

namespace corvane::desktop::commands {

runtime::AppStatus get_app_status(AppState& state) { return state.runtime()->stored_app_status(); }

std::optional<std::string> get_account_email(AppState& state) {
    return state.runtime()->account_email();
}

}  // namespace corvane::desktop::commands
