/*
 * Runs the account commands against the cloud service, each as a coroutine that sends its request
 * on the thread pool. Most second-factor commands take a SignedIn snapshot first, use its copied
 * configuration for the request, and compare its generation with the live one through
 * session_check after an await. Those that need the password derive its hash on the pool and check
 * the session before sending it. The e-mail, summary and deletion commands need no unlocked vault
 * and do no second check. At the end, plain functions remove the local account files and export
 * recovery codes.
 */
#include "core/account/account_security.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/private_file.hpp"
#include "common/uuid.hpp"
#include "core/account/account_meta.hpp"
#include "core/account/credentials.hpp"
#include "core/rest/account.hpp"
#include "core/rest/api_base.hpp"
#include "core/rest/transport.hpp"
#include "core/rest/two_factor.hpp"
#include "core/session/password_unlock.hpp"
#include "core/session/session_handle.hpp"

namespace corvane::core::account {
namespace {

namespace sp = sync_protocol;

// Again after an await: the vault still unlocked, still signed in, and to the same
// configuration as when the command began.
CoreResult<void> session_check(const AccountContext& context, std::uint64_t captured) {
    // This catches a lock or a sign-out. The version comparison below catches what it cannot see:
    // a configuration is present again, but not the one the command began with. A command that
    // captured 7 and now reads 8 is refused.
    if (auto cfg = require_signed_in(context); !cfg) return std::unexpected(std::move(cfg.error()));
    if (context.sync->configuration_version() != captured)
        return std::unexpected(CoreError::session_locked("Cloud session changed"));
    return {};
}

// What a command of the signed-in account holds from its start: the copy of the
// configuration its requests use and the generation its checks compare with.
struct SignedIn {
    // Held by value, so the address and token of a running request stay the same even if the sync
    // manager's configuration is replaced meanwhile.
    sync::SyncConfig cfg;
    std::uint64_t generation = 0;
};

// No co_await stands between reading the configuration and reading its version, so a command does
// not suspend between the two. Later checks rely on them belonging together.
CoreResult<SignedIn> signed_in(const AccountContext& context) {
    auto cfg = require_signed_in(context);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    return SignedIn{.cfg = std::move(*cfg), .generation = context.sync->configuration_version()};
}

// The derivation as the rotation runs it: a task that did not complete is told apart
// from a derivation that failed.
struct DerivedAuthHash {
    CoreResult<common::SecretString> hash;
};

// The configuration the account requests are sent with, or "Cloud sync not configured".
CoreResult<sync::SyncConfig> cloud_config(const AccountContext& context) {
    // Unlike require_signed_in this does not ask whether the vault is unlocked, and a missing
    // configuration is session_locked here but other there. Callers can tell the two apart, so the
    // helpers are not interchangeable.
    auto config = context.sync->get_config();
    if (!config) return std::unexpected(CoreError::session_locked("Cloud sync not configured"));
    return std::move(*config);
}

// Decode becomes other, and each remaining kind of failure becomes network_failure. The message
// passes through unchanged.
CoreError account_request_failure(rest::EndpointError error) {
    if (error.failure == rest::EndpointFailure::Decode) {
        return CoreError::other(std::move(error.message));
    }
    return CoreError::network_failure(std::move(error.message));
}

}  // namespace

// The lock is tested first, so a vault that is both locked and signed out reports "vault is
// locked".
CoreResult<sync::SyncConfig> require_signed_in(const AccountContext& context) {
    if (!context.session->is_unlocked())
        return std::unexpected(CoreError::session_locked("vault is locked"));
    auto cfg = context.sync->get_config();
    if (!cfg) return std::unexpected(CoreError::other("Cloud sync not configured"));
    return std::move(*cfg);
}

boost::asio::awaitable<CoreResult<sp::TwoFactorStatusResponse>> two_factor_status(
    const AccountContext& context, boost::asio::thread_pool& pool) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    // The lambda captures by reference. That holds because `at` lives in the coroutine frame,
    // which is kept while the pool runs the request. The other commands here rely on the same.
    auto status = co_await on_pool(pool, [&] {
        return rest::two_factor_status(*context.transport, at->cfg.server_url,
                                       at->cfg.access_token.view());
    });
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The answer belongs to the account that was signed in at the start. After a change it is
    // dropped, so it is not shown for another account.
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*status);
}

boost::asio::awaitable<CoreResult<sp::TwoFactorSetupResponse>> two_factor_setup(
    const AccountContext& context, boost::asio::thread_pool& pool) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto setup = co_await on_pool(pool, [&] {
        return rest::setup_two_factor(*context.transport, at->cfg.server_url,
                                      at->cfg.access_token.view());
    });
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    // An error here does not mean the service refused: it has already answered the set-up, and
    // only the answer is withheld.
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*setup);
}

boost::asio::awaitable<CoreResult<sp::TwoFactorConfirmResponse>> two_factor_confirm(
    const AccountContext& context, boost::asio::thread_pool& pool, common::SecretString code) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    const sp::TwoFactorConfirmRequest body{.code = std::move(code)};
    auto confirmed = co_await on_pool(pool, [&] {
        return rest::confirm_two_factor(*context.transport, at->cfg.server_url,
                                        at->cfg.access_token.view(), body);
    });
    // Only a failed request ends in an error from here on. The session check below chooses whether
    // to log, not what is returned.
    if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
    // The second factor is on and these are its only recovery codes: dropping them for a
    // lock or a new sign-in meanwhile would leave the user without them.
    if (!session_check(context, at->generation))
        common::log_warn("Two-factor recovery codes issued while the cloud session changed");
    co_return std::move(*confirmed);
}

boost::asio::awaitable<CoreResult<void>> two_factor_disable(const AccountContext& context,
                                                            boost::asio::thread_pool& pool,
                                                            common::SecretString password) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    // The password moves into the closure, so this frame keeps no second copy during the await.
    // The lambda must be mutable, since clear() changes the captured password.
    auto derive = [&context, password = std::move(password)]() mutable {
        auto hash = auth_hash_hex(context, password.view());
        password.clear();
        return hash;
    };
    auto hash = co_await on_pool(pool, std::move(derive));
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    // Checked between derivation and request: if the vault locked or the sign-in changed while the
    // hash was computed, the hash is not sent and the second factor stays on.
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const sp::TwoFactorDisableRequest body{.auth_hash = std::move(*hash)};
    auto disabled = co_await on_pool(pool, [&] {
        return rest::disable_two_factor(*context.transport, at->cfg.server_url,
                                        at->cfg.access_token.view(), body);
    });
    // The service has answered: the second factor is off whatever became of the session.
    co_return std::move(disabled);
}

boost::asio::awaitable<CoreResult<sp::TwoFactorConfirmResponse>> two_factor_regenerate(
    const AccountContext& context, boost::asio::thread_pool& pool, common::SecretString password) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto derive = [&context, password = std::move(password)]() mutable {
        auto hash = auth_hash_hex(context, password.view());
        password.clear();
        return hash;
    };
    auto hash = co_await on_pool(pool, std::move(derive));
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    // This check can still refuse, because no new codes have been issued yet. After the request
    // succeeds, a changed session is only logged.
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // The request type of two_factor_disable serves here too: the password's hash is the one field
    // both commands fill in.
    const sp::TwoFactorDisableRequest body{.auth_hash = std::move(*hash)};
    auto codes = co_await on_pool(pool, [&] {
        return rest::regenerate_recovery_codes(*context.transport, at->cfg.server_url,
                                               at->cfg.access_token.view(), body);
    });
    if (!codes) co_return std::unexpected(std::move(codes.error()));
    // The old codes are void now; the new ones are the only ones left (as at confirm).
    if (!session_check(context, at->generation))
        common::log_warn("Two-factor recovery codes issued while the cloud session changed");
    co_return std::move(*codes);
}

// Starts replacing the authenticator. It needs the password and a second factor, and checks the
// session twice: before the hash is sent and again before the answer is handed over.
boost::asio::awaitable<CoreResult<sp::TwoFactorRotationResponse>> two_factor_start_rotation(
    const AccountContext& context, boost::asio::thread_pool& pool, common::SecretString password,
    common::SecretString code) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto derive = [&context, password = std::move(password)]() mutable {
        DerivedAuthHash derived{.hash = auth_hash_hex(context, password.view())};
        password.clear();
        return derived;
    };
    // The optional carries the result out of the try block, so that only the derivation is covered
    // by the catch and an exception from the later request is not reported as a failed
    // authentication task.
    std::optional<DerivedAuthHash> derived;
    try {
        derived.emplace(co_await on_pool(pool, std::move(derive)));
    } catch (const std::exception&) {
        // The exception's own text is dropped for a fixed message. A derivation that ran and
        // failed keeps its own error, returned just below.
        co_return std::unexpected(CoreError::other("Authentication task failed"));
    }
    if (!derived->hash) co_return std::unexpected(std::move(derived->hash.error()));
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const sp::TwoFactorRotationRequest body{.auth_hash = std::move(*derived->hash),
                                            .code_or_recovery = std::move(code)};
    auto started = co_await on_pool(pool, [&] {
        return rest::start_two_factor_rotation(*context.transport, at->cfg.server_url,
                                               at->cfg.access_token.view(), body);
    });
    if (!started) co_return std::unexpected(std::move(started.error()));
    // By now the service has accepted the start, so this error withholds the rotation's answer but
    // does not undo the rotation.
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*started);
}

boost::asio::awaitable<CoreResult<sp::TwoFactorStatusResponse>> two_factor_confirm_rotation(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string rotation_id,
    common::SecretString code) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    // Parsed after the sign-in gate, so a locked vault is reported before a malformed id. Any form
    // Uuid::parse reads will do, such as 32 bare digits or the 36-character form in braces,
    // because the request carries the parsed value and not the text.
    auto id = common::Uuid::parse(rotation_id);
    if (!id)
        co_return std::unexpected(
            CoreError::invalid_argument("Invalid UUID: " + std::string(id.error())));
    const sp::TwoFactorRotationConfirmRequest body{.rotation_id = *id, .code = std::move(code)};
    auto status = co_await on_pool(pool, [&] {
        return rest::confirm_two_factor_rotation(*context.transport, at->cfg.server_url,
                                                 at->cfg.access_token.view(), body);
    });
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return std::move(*status);
}

// Follows two_factor_confirm_rotation without a code: gate, parse, request, check. A session error
// from the last step can follow a cancellation the service has already carried out.
boost::asio::awaitable<CoreResult<void>> two_factor_cancel_rotation(const AccountContext& context,
                                                                    boost::asio::thread_pool& pool,
                                                                    std::string rotation_id) {
    auto at = signed_in(context);
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto id = common::Uuid::parse(rotation_id);
    if (!id)
        co_return std::unexpected(
            CoreError::invalid_argument("Invalid UUID: " + std::string(id.error())));
    auto cancelled = co_await on_pool(pool, [&] {
        return rest::cancel_two_factor_rotation(*context.transport, at->cfg.server_url,
                                                at->cfg.access_token.view(), *id);
    });
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    if (auto checked = session_check(context, at->generation); !checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return CoreResult<void>{};
}

// Skips the sign-in gate because the caller is still signing in: the pending token stands in for
// an access token. The parameters are taken by value so that they live in the coroutine frame
// during the request. The login answer goes back untouched, and storing it is up to the caller.
boost::asio::awaitable<CoreResult<sp::LoginResponse>> two_factor_verify(
    const AccountContext& context, boost::asio::thread_pool& pool, std::string server_url,
    common::SecretString pending_token, common::SecretString code_or_recovery,
    std::optional<std::string> device_name) {
    const sp::TwoFactorVerifyRequest body{.pending_token = std::move(pending_token),
                                          .code_or_recovery = std::move(code_or_recovery),
                                          .device_name = std::move(device_name),
                                          .device_type = "desktop"};
    auto login = co_await on_pool(
        pool, [&] { return rest::verify_two_factor(*context.transport, server_url, body); });
    co_return std::move(login);
}

boost::asio::awaitable<CoreResult<void>> resend_verification_email(const AccountContext& context,
                                                                   boost::asio::thread_pool& pool) {
    // Read directly and not through require_signed_in, so a new code can be requested while the
    // vault is locked.
    auto config = context.sync->get_config();
    if (!config) co_return std::unexpected(CoreError::session_locked("Cloud sync not configured"));
    const rest::Transport& client = *context.transport;
    auto sent = co_await on_pool(pool, [&] {
        return rest::resend_verification(client, config->server_url, config->access_token.view());
    });
    // Both failures (no answer, a refusal) are network errors with the request's own text.
    if (!sent)
        co_return std::unexpected(CoreError::network_failure(std::move(sent.error().message)));
    co_return CoreResult<void>{};
}

// Needs neither an unlocked vault nor a cloud configuration. The address comes from the account
// file, the server is the built-in one and not a configured one, and no access token is sent.
boost::asio::awaitable<CoreResult<void>> verify_email(const AccountContext& context,
                                                      boost::asio::thread_pool& pool,
                                                      std::string code) {
    auto meta = context.store().load();
    // Whatever made the load fail, the caller gets this one message, and no request is made.
    if (!meta) co_return std::unexpected(CoreError::invalid_argument("无本地账户，无法验证邮箱"));
    const sp::VerifyEmailRequest body{.code = std::move(code), .email = std::move(meta->email)};
    const std::string base = rest::builtin_api_base();
    const rest::Transport& client = *context.transport;
    auto sent = co_await on_pool(pool, [&] { return rest::verify_email(client, base, body); });
    if (!sent) {
        auto& failure = sent.error();
        // A transport failure is a network error, which may pass on another try. Any other failure
        // is reported as invalid_argument, as a fault of the code the user typed.
        if (failure.failure == rest::EndpointFailure::Transport)
            co_return std::unexpected(CoreError::network_failure(std::move(failure.message)));
        co_return std::unexpected(CoreError::invalid_argument(std::move(failure.message)));
    }
    co_return CoreResult<void>{};
}

boost::asio::awaitable<CoreResult<sp::AccountInfoDto>> account_info(
    const AccountContext& context, boost::asio::thread_pool& pool) {
    auto config = cloud_config(context);
    if (!config) co_return std::unexpected(std::move(config.error()));
    // No check follows the await, so the summary is returned even if the sign-in changed while the
    // request ran.
    auto info = co_await on_pool(pool, [&] {
        return rest::get_account(*context.transport, config->server_url,
                                 config->access_token.view());
    });
    if (!info) co_return std::unexpected(account_request_failure(std::move(info.error())));
    co_return std::move(*info);
}

// Deletes at the service only. Local files stay until the caller removes them with
// remove_local_account_files, so a failed request leaves this device's data in place.
boost::asio::awaitable<CoreResult<void>> delete_cloud_account(const AccountContext& context,
                                                              boost::asio::thread_pool& pool) {
    auto config = cloud_config(context);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto deleted = co_await on_pool(pool, [&] {
        return rest::delete_account(*context.transport, config->server_url,
                                    config->access_token.view());
    });
    if (!deleted) co_return std::unexpected(account_request_failure(std::move(deleted.error())));
    co_return CoreResult<void>{};
}

void remove_local_account_files(const AccountContext& context) {
    const AccountStore store = context.store();
    session::remove_vault_files(store.paths().db_path());
    // The error_code overload of remove does not throw for file system errors, and a missing file
    // is not an error to it. One removal that fails therefore does not stop the next, and the
    // caller is not told of it.
    std::error_code ignored;
    std::filesystem::remove(store.paths().account_path(), ignored);
    std::filesystem::remove(context.data_dir / kCloudReauthMarkerName, ignored);
}

namespace {

constexpr std::size_t kRecoveryCodeCount = 10;
constexpr std::size_t kRecoveryCodeLength = 10;
// The three escaped bytes are the UTF-8 form of an em dash, spelled out so that the text does not
// depend on the source file's encoding. The final empty line separates the header from the codes.
constexpr std::string_view kRecoveryCodesHeader =
    "Corvane \xE2\x80\x94 2FA recovery codes\n"
    "Each code replaces the second factor once. These codes do not decrypt your vault.\n"
    "Store outside your Corvane vault.\n"
    "\n";

// Accepts exactly the Base32 alphabet, upper case only. "ABCDE23456" passes; "ABCDE23458" fails on
// the 8, "abcde23456" on its first letter, and a code with a dash or space in it fails as well.
bool is_recovery_code(std::string_view code) {
    if (code.size() != kRecoveryCodeLength) return false;
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
    }
    return true;
}

}  // namespace

// The whole list is checked before anything is written, so a refused call leaves an existing file
// at the path untouched.
CoreResult<void> write_recovery_codes(std::string_view path,
                                      const std::vector<common::SecretString>& codes) {
    bool valid = codes.size() == kRecoveryCodeCount;
    // The loop ends at the first bad code and does not run at all when the count is wrong: nine
    // good codes are refused without being looked at.
    for (std::size_t i = 0; valid && i < codes.size(); ++i)
        valid = is_recovery_code(codes[i].view());
    if (!valid) return std::unexpected(CoreError::invalid_argument("Invalid 2FA recovery codes"));
    // The assembled text holds every code in the clear, so it is built in a SecretString like the
    // codes themselves.
    common::SecretString text(kRecoveryCodesHeader);
    for (const auto& code : codes) {
        text.append(code.view());
        // The last code gets its newline too, so ten codes add 10 × 11 = 110 bytes after the
        // header.
        text.push_back('\n');
    }
    auto written = common::write_private_file(path, text.view(), common::WriteMode::Replace);
    if (!written) return std::unexpected(CoreError::other("Export: " + written.error().message));
    return {};
}

}  // namespace corvane::core::account
