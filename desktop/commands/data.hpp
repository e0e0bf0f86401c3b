// Writing files that carry vault secrets (exports, decrypted attachments) where the user
// chose: never half-written under the final name, owner-only, flushed before renamed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ipc/app_error.hpp"

namespace corvane::desktop::commands {

// `path` exactly as the interface sent it (a relative one is taken from the working
// folder). Replaces an existing file in one step; refuses a symbolic link there. Answers
// the number of bytes written, which is data's length. Blocking: run it off the
// async runtime's threads.
AppResult<std::uint64_t> write_private_file(std::string_view path,
                                            std::span<const std::uint8_t> data);

// The operating system's text for an errno, "Permission denied (os error 13)", as the
// file messages of the commands quote it.
std::string os_error_text(int code);

}  // namespace corvane::desktop::commands
