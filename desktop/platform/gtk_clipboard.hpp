// The system clipboard over GTK's CLIPBOARD selection and main loop.
#pragma once

#include <memory>

#include "desktop/os/clipboard_backend.hpp"

namespace corvane::desktop::platform {

std::shared_ptr<os::ClipboardBackend> gtk_clipboard_backend();
std::shared_ptr<os::ClipboardThread> gtk_clipboard_thread();

}  // namespace corvane::desktop::platform
