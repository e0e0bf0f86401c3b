#include "desktop/platform/main_thread.hpp"

#include <glib.h>

#include <atomic>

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
            if (!main_loop_closed.load()) (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace corvane::desktop::platform
