// The interface's "shell:<operation>" calls: its own window, events to every window, file
// dialogs, opening an https address in the browser, relaunch and the version. They are
// the framework's, so they pass no command gate.
#pragma once

#include "desktop/ipc/invocation.hpp"

namespace corvane::desktop::platform {

class DesktopShell;

// Answers every "shell:" invocation, unknown operations with the not-found text.
void run_shell_operation(DesktopShell& shell, Invocation&& invocation);

}  // namespace corvane::desktop::platform
