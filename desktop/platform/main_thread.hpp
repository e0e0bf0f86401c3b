// Hands work to the main thread, the only one that may touch GTK and WebKit.
#pragma once

#include <functional>

namespace corvane::desktop::platform {

// Runs `work` on the main loop's thread: at once when called there, otherwise as soon
// as the loop gets to it. Never waits for the work to finish. Once the main loop has
// closed for good, work is dropped unrun.
void run_on_main(std::function<void()> work);

// Marks the end of the main loop: nothing handed over afterwards touches the windows.
void close_main_loop();

}  // namespace corvane::desktop::platform
