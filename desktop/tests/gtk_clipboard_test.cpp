// The clipboard service over the real GTK clipboard of a private X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/gtk_clipboard.hpp"
#include "desktop/state/clipboard.hpp"
#include "desktop/testing/headless.hpp"

namespace corvane::desktop {
namespace {
namespace gtk_clipboard_test {

// One X server serves the whole suite, while each test gets a fixture object, and so a
// ClipboardService, of its own. The clipboard lives in that server, so what one test leaves there
// is still there for the next; each test therefore starts by copying.
class GtkClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new testing::VirtualDisplay();
        // An empty name means that the server did not start. The environment is set before GTK is
        // initialised, because GDK picks its display then; with WAYLAND_DISPLAY left in place it
        // could open the developer's own session instead.
        ASSERT_FALSE(display_->name().empty()) << display_->error();
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        service_->install(platform::gtk_clipboard_backend(), platform::gtk_clipboard_thread());
    }

    static GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
    // What another client reading the clipboard gets.
    static std::optional<std::string> read_text() {
        // Runs the main loop while it waits and returns a string the caller must free, or null
        // when there is no text to be had. That null becomes nullopt, which is how the tests
        // recognise an emptied clipboard.
        gchar* text = gtk_clipboard_wait_for_text(clipboard());
        if (text == nullptr) return std::nullopt;
        std::string copy(text);
        g_free(text);
        return copy;
    }
    static std::vector<std::string> targets() {
        GdkAtom* atoms = nullptr;
        gint count = 0;
        std::vector<std::string> names;
        if (!gtk_clipboard_wait_for_targets(clipboard(), &atoms, &count)) return names;
        for (gint i = 0; i < count; ++i) {
            // Each name is allocated for the caller, and so is the array of atoms, which is why
            // both are freed.
            gchar* name = gdk_atom_name(atoms[i]);
            names.emplace_back(name);
            g_free(name);
        }
        g_free(atoms);
        return names;
    }
    // Runs the main loop until `done` holds (or a generous limit passes).
    template <class Done>
    static bool run_until(Done done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            // TRUE lets the iteration sleep until a source is ready instead of spinning; the time
            // limit is looked at between iterations.
            g_main_context_iteration(nullptr, TRUE);
        }
        // Asked once more, so that a condition met by the last iteration still counts.
        return done();
    }

    static testing::VirtualDisplay* display_;
    std::shared_ptr<ClipboardService> service_ = std::make_shared<ClipboardService>();
};

testing::VirtualDisplay* GtkClipboardTest::display_ = nullptr;

TEST_F(GtkClipboardTest, CopiesMarkedAsSecretAndClearsWhenTheTimerFires) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 5));
    EXPECT_EQ(read_text(), "hunter2");
    const auto names = targets();
    EXPECT_NE(std::find(names.begin(), names.end(), "x-kde-passwordManagerHint"), names.end());
    GtkSelectionData* hint = gtk_clipboard_wait_for_contents(
        clipboard(), gdk_atom_intern_static_string("x-kde-passwordManagerHint"));
    ASSERT_NE(hint, nullptr);
    gint length = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(hint, &length);
    // The data is compared by its reported length, so extra bytes after the six of the word would
    // fail the test.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
              "secret");
    gtk_selection_data_free(hint);

    ASSERT_TRUE(run_until([&] { return !service_->owned_serial().has_value(); }));
    EXPECT_EQ(read_text(), std::nullopt);
}

TEST_F(GtkClipboardTest, LeavesWhatAnotherOwnerPutThereAndClearEmptiesIt) {
    ASSERT_TRUE(service_->copy_with_expiry_ms("hunter2", 0));
    // Another owner takes the clipboard, with the very same text.
    gtk_clipboard_set_text(clipboard(), "hunter2", -1);
    // The text is the same as ours, so comparing contents could not tell the owners apart; only
    // ownership can.
    service_->clear_owned();
    EXPECT_EQ(read_text(), "hunter2");
    EXPECT_EQ(service_->owned_serial(), std::nullopt);

    service_->clear();
    EXPECT_EQ(read_text(), std::nullopt);
}

TEST_F(GtkClipboardTest, ALockClearsOurCopyAtOnce) {
    // A minute is far longer than the test runs, so the timer cannot be what empties the clipboard
    // below.
    ASSERT_TRUE(service_->copy_with_expiry_ms("one", 60'000));
    ASSERT_TRUE(service_->copy_with_expiry_ms("two", 60'000));
    EXPECT_EQ(read_text(), "two");
    service_->clear_owned();
    EXPECT_EQ(read_text(), std::nullopt);
}

}  // namespace gtk_clipboard_test
}  // namespace
}  // namespace corvane::desktop
