// The one form of e-mail address the service takes: a plain "local@domain", as
// people type one. Every address that comes in (a registration, an invitation,
// a lookup) is checked here, and mail is built only from an address that passed,
// so that nothing a client sends can add a recipient, a header or an SMTP
// parameter.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::cloud {

inline constexpr std::size_t kMaxEmailBytes = 254;

// True for local@domain where the local part is dot-separated runs of letters,
// digits and !#$%&'*+/=?^_`{|}~- (at most 64 bytes), and the domain is one or
// more dot-separated labels of letters, digits and inner hyphens (each at most
// 63 bytes). No display name, comment, quoting, space, control character or
// byte outside ASCII.
bool is_plain_address(std::string_view address) noexcept;

}  // namespace corvane::cloud
