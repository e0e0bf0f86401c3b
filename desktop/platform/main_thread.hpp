// Hands work to the main thread, the only one that may touch GTK and WebKit.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace corvane::desktop::platform {

// Runs `work` on the main loop's thread: at once when called there, otherwise as soon
// as the loop gets to it. Never waits for the work to finish. Once the main loop has
// closed for good, work is dropped unrun.
void run_on_main(std::function<void()> work);

// Runs `work` on the main loop's thread and returns its answer: at once when called there,
// otherwise waiting for the loop (never call it from a thread the main loop waits on). Work
// the loop drops unrun answers "The main loop has ended".
std::expected<void, std::string> run_on_main_and_wait(
    std::function<std::expected<void, std::string>()> work);

// Marks the end of the main loop: nothing handed over afterwards touches the windows.
void close_main_loop();

}  // namespace corvane::desktop::platform
