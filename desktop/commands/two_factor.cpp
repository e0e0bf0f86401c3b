#include "desktop/commands/two_factor.hpp"

#include "desktop/ipc/command.hpp"

#include <stdexcept>
#include <utility>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/uuid.hpp"
#include "core/rest/two_factor.hpp"
#include "core/session/session_handle.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/state/blocking_pool.hpp"

namespace corvane::desktop::commands {
namespace {

namespace rest = core::rest;
namespace sp = sync_protocol;

constexpr CredentialMessages kTwoFactorMessages{.no_secret_key = "SecretKey not found in Keychain",
                                                .invalid_secret_key = "Invalid SecretKey: ",
                                                .kdf_failed = "KDF: "};

constexpr std::size_t kRecoveryCodeCount = 10;
constexpr std::size_t kRecoveryCodeLength = 10;
constexpr std::string_view kExportHeader =
    "Corvane \xE2\x80\x94 2FA recovery codes\n"
    "Each code replaces the second factor once. These codes do not decrypt your vault.\n"
    "Store outside your Corvane vault.\n"
    "\n";

template <class T>
AppResult<T> converted(core::CoreResult<T>&& result) {
    if (!result) return std::unexpected(AppError::from(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Again after an await: the vault still unlocked, still signed in, and to the same
// configuration as when the command began.
AppResult<void> session_check(AppState& state, std::uint64_t captured) {
    if (auto cfg = require_cfg(state); !cfg) return std::unexpected(std::move(cfg.error()));
    if (state.sync_manager()->configuration_version() != captured)
        return std::unexpected(AppError::session_locked("Cloud session changed"));
    return {};
}

// What a command of the signed-in account holds from its start: the copy of the
// configuration its requests use and the generation its checks compare with.
struct SignedIn {
    core::sync::SyncConfig cfg;
    std::uint64_t generation = 0;
};

AppResult<SignedIn> signed_in(AppState& state) {
    auto cfg = require_cfg(state);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    return SignedIn{.cfg = std::move(*cfg),
                    .generation = state.sync_manager()->configuration_version()};
}

bool is_recovery_code(std::string_view code) {
    if (code.size() != kRecoveryCodeLength) return false;
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
    }
    return true;
}

// The derivation as the rotation runs it: a task that did not complete is told apart
// from a derivation that failed.
struct Derived {
    AppResult<common::SecretString> hash;
};

}  // namespace

AppResult<core::sync::SyncConfig> require_cfg(AppState& state) {
    if (!state.session()->is_unlocked())
        return std::unexpected(AppError::session_locked("vault is locked"));
    auto cfg = state.sync_manager()->get_config();
    if (!cfg) return std::unexpected(AppError::internal("Cloud sync not configured"));
    return std::move(*cfg);
}

AppResult<common::SecretString> derive_auth_hash(AppState& state, std::string_view password) {
    auto credentials = derive_master_and_auth_hash(state.data_dir(), password,
                                                   secret_key_source(state), kTwoFactorMessages);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    static constexpr char kHex[] = "0123456789abcdef";
    common::SecretString hex;
    hex.reserve(64);
    for (const std::uint8_t b : credentials->auth_hash.bytes()) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    return hex;
}

boost::asio::awaitable<AppResult<sp::TwoFactorStatusResponse>> two_factor_status(AppState& state) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto status = co_await on_blocking_pool([&] {
        return rest::two_factor_status(*state.http_client(), at->cfg.server_url,
                                       at->cfg.access_token.view());
    });
    if (!status) co_return std::unexpected(AppError::from(std::move(status.error())));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*status);
}

boost::asio::awaitable<AppResult<sp::TwoFactorSetupResponse>> two_factor_setup(AppState& state) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto setup = co_await on_blocking_pool([&] {
        return rest::setup_two_factor(*state.http_client(), at->cfg.server_url,
                                      at->cfg.access_token.view());
    });
    if (!setup) co_return std::unexpected(AppError::from(std::move(setup.error())));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*setup);
}

boost::asio::awaitable<AppResult<sp::TwoFactorConfirmResponse>> two_factor_confirm(
    AppState& state, common::SecretString code) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    const sp::TwoFactorConfirmRequest body{.code = std::move(code)};
    auto confirmed = co_await on_blocking_pool([&] {
        return rest::confirm_two_factor(*state.http_client(), at->cfg.server_url,
                                        at->cfg.access_token.view(), body);
    });
    if (!confirmed) co_return std::unexpected(AppError::from(std::move(confirmed.error())));
    // The second factor is on and these are its only recovery codes: dropping them for a
    // lock or a new sign-in meanwhile would leave the user without them.
    if (!session_check(state, at->generation))
        common::log_warn("Two-factor recovery codes issued while the cloud session changed");
    co_return std::move(*confirmed);
}

boost::asio::awaitable<AppResult<void>> two_factor_disable(AppState& state,
                                                           common::SecretString password) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto derive = [&state, password = std::move(password)]() mutable {
        auto hash = derive_auth_hash(state, password.view());
        password.clear();
        return hash;
    };
    auto hash = co_await on_blocking_pool(std::move(derive));
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const sp::TwoFactorDisableRequest body{.auth_hash = std::move(*hash)};
    auto disabled = co_await on_blocking_pool([&] {
        return rest::disable_two_factor(*state.http_client(), at->cfg.server_url,
                                        at->cfg.access_token.view(), body);
    });
    // The service has answered: the second factor is off whatever became of the session.
    co_return converted(std::move(disabled));
}

boost::asio::awaitable<AppResult<sp::TwoFactorConfirmResponse>> two_factor_regenerate(
    AppState& state, common::SecretString password) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto derive = [&state, password = std::move(password)]() mutable {
        auto hash = derive_auth_hash(state, password.view());
        password.clear();
        return hash;
    };
    auto hash = co_await on_blocking_pool(std::move(derive));
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const sp::TwoFactorDisableRequest body{.auth_hash = std::move(*hash)};
    auto codes = co_await on_blocking_pool([&] {
        return rest::regenerate_recovery_codes(*state.http_client(), at->cfg.server_url,
                                               at->cfg.access_token.view(), body);
    });
    if (!codes) co_return std::unexpected(AppError::from(std::move(codes.error())));
    // The old codes are void now; the new ones are the only ones left (as at confirm).
    if (!session_check(state, at->generation))
        common::log_warn("Two-factor recovery codes issued while the cloud session changed");
    co_return std::move(*codes);
}

boost::asio::awaitable<AppResult<sp::TwoFactorRotationResponse>> two_factor_start_rotation(
    AppState& state, common::SecretString password, common::SecretString code) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto derive = [&state, password = std::move(password)]() mutable {
        Derived derived{.hash = derive_auth_hash(state, password.view())};
        password.clear();
        return derived;
    };
    std::optional<Derived> derived;
    try {
        derived.emplace(co_await on_blocking_pool(std::move(derive)));
    } catch (const std::exception&) {
        co_return std::unexpected(AppError::internal("Authentication task failed"));
    }
    if (!derived->hash) co_return std::unexpected(std::move(derived->hash.error()));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const sp::TwoFactorRotationRequest body{.auth_hash = std::move(*derived->hash),
                                            .code_or_recovery = std::move(code)};
    auto started = co_await on_blocking_pool([&] {
        return rest::start_two_factor_rotation(*state.http_client(), at->cfg.server_url,
                                               at->cfg.access_token.view(), body);
    });
    if (!started) co_return std::unexpected(AppError::from(std::move(started.error())));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*started);
}

boost::asio::awaitable<AppResult<sp::TwoFactorStatusResponse>> two_factor_confirm_rotation(
    AppState& state, std::string rotation_id, common::SecretString code) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto id = common::Uuid::parse(rotation_id);
    if (!id) co_return std::unexpected(AppError::from_uuid(id.error()));
    const sp::TwoFactorRotationConfirmRequest body{.rotation_id = *id, .code = std::move(code)};
    auto status = co_await on_blocking_pool([&] {
        return rest::confirm_two_factor_rotation(*state.http_client(), at->cfg.server_url,
                                                 at->cfg.access_token.view(), body);
    });
    if (!status) co_return std::unexpected(AppError::from(std::move(status.error())));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*status);
}

boost::asio::awaitable<AppResult<void>> two_factor_cancel_rotation(AppState& state,
                                                                   std::string rotation_id) {
    auto at = signed_in(state);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto id = common::Uuid::parse(rotation_id);
    if (!id) co_return std::unexpected(AppError::from_uuid(id.error()));
    auto cancelled = co_await on_blocking_pool([&] {
        return rest::cancel_two_factor_rotation(*state.http_client(), at->cfg.server_url,
                                                at->cfg.access_token.view(), *id);
    });
    if (!cancelled) co_return std::unexpected(AppError::from(std::move(cancelled.error())));
    if (auto checked = session_check(state, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<sp::LoginResponse>> two_factor_verify(
    AppState& state, std::string server_url, common::SecretString pending_token,
    common::SecretString code_or_recovery, std::optional<std::string> device_name) {
    const sp::TwoFactorVerifyRequest body{.pending_token = std::move(pending_token),
                                          .code_or_recovery = std::move(code_or_recovery),
                                          .device_name = std::move(device_name),
                                          .device_type = "desktop"};
    auto login = co_await on_blocking_pool(
        [&] { return rest::verify_two_factor(*state.http_client(), server_url, body); });
    co_return converted(std::move(login));
}

AppResult<void> two_factor_export(AppState& state, std::string path,
                                  std::vector<common::SecretString> recovery_codes) {
    if (auto cfg = require_cfg(state); !cfg) return std::unexpected(std::move(cfg.error()));
    bool valid = recovery_codes.size() == kRecoveryCodeCount;
    for (std::size_t i = 0; valid && i < recovery_codes.size(); ++i)
        valid = is_recovery_code(recovery_codes[i].view());
    if (!valid) return std::unexpected(AppError::invalid_input("Invalid 2FA recovery codes"));
    common::SecretString text(kExportHeader);
    for (const auto& code : recovery_codes) {
        text.append(code.view());
        text.push_back('\n');
    }
    // Owner-only from its creation, and a kill mid-write leaves the old file or none.
    auto written = common::write_private_file(path, text.view(), common::WriteMode::Replace);
    if (!written) return std::unexpected(AppError::internal("Export: " + written.error().message));
    return {};
}

}  // namespace corvane::desktop::commands

namespace corvane::desktop::commands {

std::span<const CommandRow> two_factor_command_rows() {
    using enum CommandKind;
    static constexpr CommandRow kRows[] = {
        {"two_factor_setup", Async, true, async_command<&two_factor_setup, Inject<AppState>>},
        {"two_factor_confirm", Async, true,
         async_command<&two_factor_confirm, Inject<AppState>, Arg<"code", common::SecretString>>},
        {"two_factor_status", Async, false, async_command<&two_factor_status, Inject<AppState>>},
        {"two_factor_verify", Async, true,
         async_command<&two_factor_verify, Inject<AppState>, Arg<"server_url", std::string>,
                       Arg<"pending_token", common::SecretString>,
                       Arg<"code_or_recovery", common::SecretString>,
                       Arg<"device_name", std::optional<std::string>>>},
        {"two_factor_disable", Async, true,
         async_command<&two_factor_disable, Inject<AppState>,
                       Arg<"password", common::SecretString>>},
        {"two_factor_regenerate", Async, true,
         async_command<&two_factor_regenerate, Inject<AppState>,
                       Arg<"password", common::SecretString>>},
        {"two_factor_export", Sync, false,
         sync_command<&two_factor_export, Inject<AppState>, Arg<"path", std::string>,
                      Arg<"recovery_codes", std::vector<common::SecretString>>>},
        {"two_factor_start_rotation", Async, true,
         async_command<&two_factor_start_rotation, Inject<AppState>,
                       Arg<"password", common::SecretString>, Arg<"code", common::SecretString>>},
        {"two_factor_confirm_rotation", Async, false,
         async_command<&two_factor_confirm_rotation, Inject<AppState>,
                       Arg<"rotation_id", std::string>, Arg<"code", common::SecretString>>},
        {"two_factor_cancel_rotation", Async, false,
         async_command<&two_factor_cancel_rotation, Inject<AppState>,
                       Arg<"rotation_id", std::string>>},
    };
    static_assert(rows_agree(kRows), "a command's entry and its row disagree on sync/async");
    return kRows;
}

}  // namespace corvane::desktop::commands
