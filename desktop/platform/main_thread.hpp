// Hands work to the main thread, the only one that may touch GTK and WebKit.
#pragma once

#include <functional>

namespace corvane::desktop::platform {

// Runs `work` on the main loop's thread: at once when called there, otherwise as soon
// as the loop gets to it. Never waits for the work to finish.
void run_on_main(std::function<void()> work);

}  // namespace corvane::desktop::platform
