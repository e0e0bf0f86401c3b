// The program needs a graphical session; without one it says so and stops.
#pragma once

namespace corvane::desktop::platform {

// Connects GTK to the display named by the environment; false when there is none.
bool open_display();

inline constexpr const char* kNoDisplayMessage =
    "corvane-desktop needs a graphical session: no display could be opened "
    "(neither WAYLAND_DISPLAY nor DISPLAY names a reachable display).\n";

}  // namespace corvane::desktop::platform
