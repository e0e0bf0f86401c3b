/*
 * Lets the program learn that there is no display instead of being ended by GTK.
 */
#include "desktop/platform/display.hpp"

#include <gtk/gtk.h>

namespace corvane::desktop::platform {

bool open_display() { return gtk_init_check(nullptr, nullptr) == TRUE; }

}  // namespace corvane::desktop::platform
