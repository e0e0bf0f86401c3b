// Account passkeys: the list, a registration (start with the password and a second
// factor, finish with the credential, abandon), rename and revoke, and a passkey as the
// second factor of a pending sign-in (availability, start, verify). Each ceremony has
// the service's own random challenge, used once and for a short time; credentials are
// checked by cloud/webauthn.hpp.
#pragma once

#include <cstddef>

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

inline constexpr Route kListPasskeys{"GET", "/auth/passkeys"};
inline constexpr Route kPasskeyRegisterStart{"POST", "/auth/passkeys/register/start"};
inline constexpr Route kPasskeyRegisterFinish{"POST", "/auth/passkeys/register/finish"};
inline constexpr Route kPasskeyRegisterAbandon{"DELETE", "/auth/passkeys/register/{}"};
inline constexpr Route kRenamePasskey{"PATCH", "/auth/passkeys/{}"};
inline constexpr Route kRevokePasskey{"DELETE", "/auth/passkeys/{}"};
inline constexpr Route kPasskeySignInAvailable{"POST", "/auth/2fa/passkey/available"};
inline constexpr Route kPasskeySignInStart{"POST", "/auth/2fa/passkey/start"};
inline constexpr Route kPasskeySignInVerify{"POST", "/auth/2fa/passkey/verify"};

// Passkeys one account may hold (also the most credentials a client accepts in one
// ceremony's options), open ceremonies per account (a newer one drops the oldest), and
// how long a ceremony's challenge holds: the client waits 240 s for the user.
inline constexpr std::size_t kMaxPasskeysPerAccount = 10;
inline constexpr std::size_t kMaxCeremoniesPerAccount = 4;
inline constexpr std::int64_t kCeremonySeconds = 300;
inline constexpr std::size_t kMaxPasskeyNameBytes = 100;

RouteFamily passkeys_family();

}  // namespace corvane::cloud::routes
