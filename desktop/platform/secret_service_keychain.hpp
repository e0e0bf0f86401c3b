// The Secret Service of the desktop session as the program's keychain, through
// libsecret. Items are stored in the default collection with the attributes "service"
// and "account".
#pragma once

#include <memory>

#include "desktop/os/keychain.hpp"

namespace corvane::desktop::platform {

std::shared_ptr<os::Keychain> secret_service_keychain();

}  // namespace corvane::desktop::platform
