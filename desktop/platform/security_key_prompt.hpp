// The dialog of a security-key ceremony, over the main window: it asks for the key's PIN
// where the key wants one, then asks the user to touch the key, with a way to cancel.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "desktop/platform/security_key.hpp"

namespace corvane::desktop::platform {

// `main_window` gives the window the dialog stands over (null when there is none);
// `chinese` whether the interface shows Simplified Chinese. Both are asked on the main
// thread when a ceremony needs its dialog.
SecurityKeyPrompts gtk_security_key_prompts(std::function<GtkWindow*()> main_window,
                                            std::function<bool()> chinese);

}  // namespace corvane::desktop::platform
