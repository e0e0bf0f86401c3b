// One vault item shared with another user: the sender posts the item key wrapped for
// the recipient and signed; the recipient lists the shares, fetches one with the
// sender's sealed item, and may dismiss it; the sender lists them and revokes one.
// The service keeps the signed values exactly as sent and hands each share only to
// its two parties: it cannot read the item, and the recipient checks the signature.
#pragma once

#include <cstddef>

#include "cloud/router.hpp"

namespace corvane::cloud {

namespace routes {

inline constexpr Route kCreateShare{"POST", "/shares"};
inline constexpr Route kSentShares{"GET", "/shares/sent"};
inline constexpr Route kReceivedShares{"GET", "/shares/inbox"};
inline constexpr Route kSharedItem{"GET", "/shares/{}/item"};
inline constexpr Route kDismissShare{"POST", "/shares/{}/dismiss"};
inline constexpr Route kRevokeShare{"DELETE", "/shares/{}"};

RouteFamily shares_family();

}  // namespace routes

// What one share may hold and how many an account may take part in, so that no list
// answer grows without end: a sealed 32-byte key is well under a hundred bytes, and
// the only permission the clients grant is "read".
inline constexpr std::size_t kMaxWrappedItemKeyBytes = 1024;
inline constexpr std::size_t kMaxSharePermissionBytes = 64;
inline constexpr std::size_t kMaxSharesSent = 1000;
inline constexpr std::size_t kMaxSharesReceived = 1000;

}  // namespace corvane::cloud
