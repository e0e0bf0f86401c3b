/*
 * Hands work from other threads to GLib's default main context, either without waiting or by
 * blocking on a promise that is answered even for a dropped job, with one shared flag that turns
 * work away after the loop closes.
 */
#include "desktop/platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <future>
#include <memory>

namespace corvane::desktop::platform {

namespace {
std::atomic<bool> main_loop_closed{false};
}

void close_main_loop() { main_loop_closed.store(true); }

void run_on_main(std::function<void()> work) {
    if (main_loop_closed.load()) return;
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // Checked again because the loop may close between queueing and dispatch; the deleter
            // below frees the job either way.
            if (!main_loop_closed.load()) (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<void, std::string> run_on_main_and_wait(
    std::function<std::expected<void, std::string>()> work) {
    if (g_main_context_is_owner(g_main_context_default())) return work();
    // Answers even when the main loop ends before it gets to the work, which it then drops.
    struct Completion {
        std::promise<std::expected<void, std::string>> promise;
        bool done = false;
        ~Completion() {
            if (!done) promise.set_value(std::unexpected(std::string("The main loop has ended")));
        }
    };
    auto completion = std::make_shared<Completion>();
    auto answer = completion->promise.get_future();
    run_on_main([completion, work = std::move(work)]() mutable {
        completion->promise.set_value(work());
        completion->done = true;
    });
    // Gives up this function's share so that the job holds the last one; otherwise dropping the
    // job would not run ~Completion and get() would wait for ever.
    completion.reset();
    return answer.get();
}

}  // namespace corvane::desktop::platform
