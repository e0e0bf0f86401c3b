// One WebAuthn ceremony with the program's authenticator, for a flow the passkey manager
// admitted. The command's task posts one job to the main thread, where the request is
// built and handed to the authenticator, and waits at most 240 s for the one reply; a
// cancellation or the end of the wait cancels a request still running. The flights
// (the requests under way) belong to the main thread; the two sides share only the reply
// slot and the cancel signal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/os/passkey_authenticator.hpp"
#include "desktop/services/passkey_options.hpp"
#include "desktop/state/passkey_manager.hpp"
#include "desktop/state/passkey_platform.hpp"

namespace corvane::desktop::passkey {

inline constexpr std::chrono::seconds kCeremonyLimit{240};

// The domains the program is associated with, as "webcredentials:" entries: for each
// https service address with a domain name, its host and each parent domain of it down
// to its registrable domain (the relying parties WebAuthn allows a page of that host).
std::vector<std::string> associated_domains(std::span<const std::string> service_urls);

// Whether a ceremony for `rp` can run here: `trusted_domain` with the domains of the
// services the program talks to, and an authenticator present. Any thread.
bool available(const PasskeyPlatform& platform, std::string_view rp,
               std::span<const std::string> origins);

// The request the authenticator receives, and the client data JSON whose hash it signs.
struct BuiltRequest {
    os::PasskeyRequest request;
    std::string client_data_json;
};
// "auth/passkey_invalid" for a registration without a user.
AppResult<BuiltRequest> build_request(const Options& options);

// The credential JSON of an authenticator's answer to a request whose client data JSON
// was `client_data_json`, or the failure the answer means: the user declining
// "auth/passkey_canceled", an authenticator that could not "auth/passkey_unavailable",
// an answer of the wrong kind "auth/passkey_invalid".
AppResult<common::json::Value> answer(const os::PasskeyOutcome& outcome, bool assertion,
                                      std::string_view client_data_json);

// Runs the ceremony of `options` under `lease`: "auth/passkey_canceled" once the lease is
// cancelled (or `stop` is set), "auth/passkey_expired" after 240 s without a reply,
// "auth/passkey_unavailable" when the main thread no longer runs jobs or the ceremony
// cannot run here, otherwise the reply: the credential JSON or its failure.
boost::asio::awaitable<AppResult<common::json::Value>> authorize(
    std::shared_ptr<const PasskeyPlatform> platform, std::shared_ptr<const Lease> lease,
    Options options, std::optional<CancelReceiver> stop = std::nullopt);

}  // namespace corvane::desktop::passkey
