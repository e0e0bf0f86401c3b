/*
 * Remembers size, position and maximised state per window label in one JSON object. The
 * constructor reads it from the file, restore applies an entry to a window, and capture updates
 * the entry in memory only, so save must follow for a change to reach the disk. Missing or
 * unusable data is passed over, leaving the window as it was.
 */
#include "desktop/platform/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.hpp"
#include "common/private_file.hpp"

namespace corvane::desktop::platform {

namespace {

// Larger than any screen, smaller than anything GTK would choke on.
constexpr std::int64_t kMaxExtent = 16384;

// Gives no value for a missing key, a non-integer or a number out of range. With a minimum of 1,
// both 0 and 16385 are refused. The range is checked in 64 bits, so the cast to int cannot
// overflow.
std::optional<int> extent(const common::json::Value& entry, const char* key, int minimum) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < minimum || value > kMaxExtent) return std::nullopt;
    return static_cast<int>(value);
}

// A remembered position is used only while a screen still shows the window's title bar:
// a monitor that is gone must not leave the window out of reach.
bool on_a_screen(GtkWindow* window, int x, int y, int width) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    const int monitors = gdk_display_get_n_monitors(display);
    for (int i = 0; i < monitors; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        // Tests one point in the title bar: a window at x 100, y 50 and 1000 wide is probed at
        // 200, 60. Windows narrower than 200 are probed at their middle.
        const int title_x = x + std::min(width, 200) / 2;
        const int title_y = y + 10;
        if (title_x >= area.x && title_x < area.x + area.width && title_y >= area.y &&
            title_y < area.y + area.height)
            return true;
    }
    return false;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file)
    : file_(std::move(file)), state_(common::json::Value::object()) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = common::json::parse(text.str());
    // Anything but a JSON object is ignored, so state_ is always an object that the lookups can
    // rely on.
    if (parsed && parsed->is_object()) state_ = std::move(*parsed);
}

void WindowStateStore::restore(GtkWindow* window, std::string_view label) const {
    const auto it = state_.find(std::string(label));
    if (it == state_.end() || !it->is_object()) return;
    const auto width = extent(*it, "width", 1);
    const auto height = extent(*it, "height", 1);
    // Width and height count only as a pair; one alone changes nothing.
    if (width && height) gtk_window_set_default_size(window, *width, *height);
    const auto x = extent(*it, "x", -kMaxExtent);
    const auto y = extent(*it, "y", -kMaxExtent);
    // Without a usable width, 1 is assumed, which puts the probed point at x itself.
    if (x && y && on_a_screen(window, *x, *y, width.value_or(1))) gtk_window_move(window, *x, *y);
    const auto maximized = it->find("maximized");
    if (maximized != it->end() && maximized->is_boolean() && maximized->get<bool>())
        gtk_window_maximize(window);
}

void WindowStateStore::capture(GtkWindow* window, std::string_view label) {
    // A window not yet realized has no geometry worth recording, so the earlier entry is kept.
    if (!gtk_widget_get_realized(GTK_WIDGET(window))) return;
    const bool maximized = gtk_window_is_maximized(window);
    common::json::Value entry = common::json::Value::object();
    auto previous = state_.find(std::string(label));
    // A maximised window keeps the size it had before, to return to it.
    if (maximized && previous != state_.end() && previous->is_object()) entry = *previous;
    if (!maximized) {
        int width = 0;
        int height = 0;
        int x = 0;
        int y = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_get_position(window, &x, &y);
        entry["width"] = width;
        entry["height"] = height;
        entry["x"] = x;
        entry["y"] = y;
    }
    entry["maximized"] = maximized;
    state_[std::string(label)] = std::move(entry);
}

void WindowStateStore::save() const {
    const auto saved =
        common::write_private_file(file_, common::json::dump(state_), common::WriteMode::Replace);
    // A failed write is only logged; the state in memory remains.
    if (!saved) common::log_warn("Could not save the window state to " + file_.string());
}

}  // namespace corvane::desktop::platform
