// The lock events over a private D-Bus daemon started by the test: a stand-in logind and
// screen saver own their names there and send the real signals.
#include "desktop/platform/lock_events.hpp"
#include "core/session/session_handle.hpp"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/services/lock_sequence.hpp"
#include "desktop/testing/lock_test_support.hpp"

namespace corvane::desktop::platform {
namespace {
namespace lock_events_test {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// GDBus checks incoming calls against this description and refuses unknown methods or wrong
// argument types itself, so on_call can unpack with fixed formats and take whatever is not
// GetSessionByPID for Inhibit. A method added here needs its own branch there.
constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <method name="GetSessionByPID">
      <arg type="u" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

// A stand-in for logind: hands out delay inhibitors as pipes whose read ends it keeps,
// so the test sees when the program lets go of one.
class FakeLogind {
public:
    // Registered with this as user data and for the thread's main context: calls are answered only
    // while a test runs the main loop, and the object must stay at its address until the
    // destructor unregisters it.
    explicit FakeLogind(GDBusConnection* bus) : bus_(bus) {
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kManagerXml, &error);
        EXPECT_NE(info_, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            bus_, "/org/freedesktop/login1", info_->interfaces[0], &vtable, this, nullptr, &error);
        EXPECT_NE(registration_, 0u);
    }
    ~FakeLogind() {
        g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_node_info_unref(info_);
        for (int fd : read_ends_) ::close(fd);
    }

    std::vector<std::string> inhibits;
    bool has_session = true;

    // The read end of the last inhibitor handed out; -1 before any.
    int last_inhibitor() const { return read_ends_.empty() ? -1 : read_ends_.back(); }

private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeLogind*>(data);
        if (std::string(method) == "GetSessionByPID") {
            if (!self->has_session) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.login1.NoSessionForPID", "no session");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
            return;
        }
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        self->inhibits.push_back(std::string(what) + " " + mode);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        self->read_ends_.push_back(ends[0]);
        GUnixFDList* fds = g_unix_fd_list_new();
        // The list stores a duplicate of the write end. The original is closed next and the
        // duplicate goes with the list, so once the reply is sent the caller holds the only write
        // end, and a hang-up on the read end means the caller closed it.
        g_unix_fd_list_append(fds, ends[1], nullptr);
        ::close(ends[1]);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                                fds);
        g_object_unref(fds);
    }

    GDBusConnection* bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    // Kept open until destruction, so the number of an earlier inhibitor is not reused and can
    // still be polled after a newer one was handed out.
    std::vector<int> read_ends_;
};

// logind's PropertiesChanged of a session whose Active property became `active`.
GVariant* session_active(gboolean active) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    // The null stands for an empty list of invalidated names. The result is floating and emitting
    // it consumes it, so each emission needs a fresh one.
    return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

// Every holder of the write end has closed it.
bool released(int read_end) {
    pollfd p{read_end, POLLIN, 0};
    // The timeout of 0 makes this a look, not a wait. poll skips a negative descriptor, so for the
    // -1 that stands for no inhibitor yet the answer is false, the same as for one still held.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Program and services sit on separate connections but share the test's thread and main loop, so
// asynchronous replies and signals are handled only while a helper here runs the loop. A test
// emits, then pumps or settles, and only then checks.
class LockEvents : public testing::LockedStateTest {
protected:
    void SetUp() override {
        LockedStateTest::SetUp();
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        program_ = connect();
        services_ = connect();
        own("org.freedesktop.login1");
        own("org.freedesktop.ScreenSaver");
        logind_ = std::make_unique<FakeLogind>(services_);
    }
    void TearDown() override {
        observers_.reset();
        logind_.reset();
        pump_until([] { return false; }, std::chrono::milliseconds(50));
        g_object_unref(program_);
        g_object_unref(services_);
        g_test_dbus_stop(bus_);
        g_object_unref(bus_);
        LockedStateTest::TearDown();
    }

    GDBusConnection* connect() {
        GError* error = nullptr;
        // Opens a new connection at each call, where g_bus_get_sync would share one, so each has
        // its own unique name and can act as a different sender. The caller owns the reference.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(c, nullptr) << (error ? error->message : "");
        return c;
    }
    void own(const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            services_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }
    void emit(GDBusConnection* from, const char* path, const char* interface, const char* member,
              GVariant* parameters) {
        // No destination makes it a broadcast, which reaches the connections whose match rules
        // fit. The flush returns once the message is written out, so it is on its way before the
        // test starts to wait.
        ASSERT_TRUE(g_dbus_connection_emit_signal(from, nullptr, path, interface, member,
                                                  parameters, nullptr));
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }

    // Runs the main loop until `done` holds; false after the deadline.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        // The condition is tested before the clock, so one that already holds passes without
        // turning the loop. The iteration does not block and the poll sleeps 1 ms, which keeps the
        // deadline checked even when no event arrives.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            g_main_context_iteration(nullptr, FALSE);
            ::poll(nullptr, 0, 1);
        }
        return true;
    }

    // The bus handles a connection's messages in order: once this call is answered, every
    // match rule the connection asked for before it is in place.
    void round_trip(GDBusConnection* c) {
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // Sends a marker after what was sent so far and waits for it on each of the program's
    // connections: the bus delivers in order, so everything before it has been handled.
    void settle() {
        for (GDBusConnection* c : {program_, session_bus_}) {
            if (c == nullptr) continue;
            bool marker = false;
            const guint id = g_dbus_connection_signal_subscribe(
                c, nullptr, "test.Marker", "Done", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                   gpointer flag) { *static_cast<bool*>(flag) = true; },
                &marker, nullptr);
            // The marker's own match rule has to be in place before the marker is sent, or the bus
            // would not deliver it to this connection and the wait would run into its deadline.
            round_trip(c);
            emit(services_, "/test", "test.Marker", "Done", nullptr);
            EXPECT_TRUE(pump_until([&] { return marker; }));
            g_dbus_connection_signal_unsubscribe(c, id);
        }
    }

    // The program's observers, running the program's own handler on the real state.
    void install(GDBusConnection* session_bus = nullptr) {
        session_bus_ = session_bus;
        observers_ = std::make_unique<LockObservers>(
            program_, session_bus != nullptr ? session_bus : program_, [this](os::LockEvent event) {
                seen_.push_back(event);
                // Sampled before the handler runs, while the event is being delivered: true means
                // the program still delayed the suspend when the locking began.
                inhibitor_held_at_lock_ = !released(logind_->last_inhibitor());
                lock_event_handler(*state_, shell_)(event);
            });
        // The inhibitor and the session path come back as replies that need the loop, so both are
        // awaited before the round trip confirms the match rules. A signal emitted earlier could
        // pass before its rule exists and be lost.
        ASSERT_TRUE(pump_until([&] { return observers_->inhibiting_sleep(); }));
        ASSERT_TRUE(pump_until([&] { return observers_->session_watched(); }));
        round_trip(program_);
        if (session_bus != nullptr) round_trip(session_bus);
    }

    std::size_t locks() const {
        std::size_t n = 0;
        for (const auto& entry : log_.entries()) {
            if (entry == "emit auto-lock null") ++n;
        }
        return n;
    }

    GTestDBus* bus_ = nullptr;
    GDBusConnection* program_ = nullptr;
    GDBusConnection* services_ = nullptr;
    GDBusConnection* session_bus_ = nullptr;  // the program's second connection, if any
    std::unique_ptr<FakeLogind> logind_;
    std::unique_ptr<LockObservers> observers_;
    std::vector<os::LockEvent> seen_;
    bool inhibitor_held_at_lock_ = false;
};

TEST_F(LockEvents, SleepLocksTheVaultBeforeTheDelayInhibitorIsReleased) {
    unlock();
    install();
    EXPECT_EQ(logind_->inhibits, (std::vector<std::string>{"sleep delay"}));
    const int first = logind_->last_inhibitor();

    emit(services_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", TRUE));
    // The wait ends when the inhibitor is dropped, so the checks below describe that point: the
    // vault is already locked, and the flag tells that the inhibitor was still held when the event
    // arrived.
    ASSERT_TRUE(pump_until([&] { return released(first); }));
    EXPECT_EQ(seen_, (std::vector<os::LockEvent>{os::LockEvent::Sleep}));
    EXPECT_TRUE(inhibitor_held_at_lock_);
    EXPECT_FALSE(state_->session()->is_unlocked());
    EXPECT_EQ(locks(), 1u);

    // After the resume a new inhibitor guards the next suspend.
    emit(services_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", FALSE));
    ASSERT_TRUE(pump_until([&] { return logind_->inhibits.size() == 2; }));
    ASSERT_TRUE(pump_until([&] { return observers_->inhibiting_sleep(); }));

    // Sleeping again with the vault locked: nothing runs, the inhibitor still goes.
    const int second = logind_->last_inhibitor();
    emit(services_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", TRUE));
    ASSERT_TRUE(pump_until([&] { return released(second); }));
    EXPECT_EQ(locks(), 1u);
}

TEST_F(LockEvents, ScreenSaversAndTheLoginSessionLockAnUnlockedVault) {
    GDBusConnection* session_bus = connect();
    install(session_bus);
    struct Case {
        const char* path;
        const char* interface;
        const char* member;
        // A function and not a value, as each emission consumes its floating variant.
        GVariant* (*parameters)();
        bool locks;
    };
    const Case cases[] = {
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
         [] { return g_variant_new("(b)", FALSE); }, false},
        {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
         [] { return g_variant_new("(b)", TRUE); }, true},
        {kSessionPath, "org.freedesktop.login1.Session", "Lock", [] { return g_variant_new("()"); },
         true},
        // Another session's lock is not ours.
        {"/org/freedesktop/login1/session/_32", "org.freedesktop.login1.Session", "Lock",
         [] { return g_variant_new("()"); }, false},
        {kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         [] { return session_active(FALSE); }, true},
        {kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         [] { return session_active(TRUE); }, false},
    };
    for (const Case& c : cases) {
        unlock();
        const std::size_t before = locks();
        emit(services_, c.path, c.interface, c.member, c.parameters());
        // A case that expects nothing has no sign to wait for, so the marker shows the signal was
        // handled. For ActiveChanged with FALSE the count stays at before, a difference of 0, and
        // the vault stays open.
        settle();
        EXPECT_EQ(locks() - before, c.locks ? 1u : 0u) << c.interface << "." << c.member;
        EXPECT_EQ(state_->session()->is_unlocked(), !c.locks) << c.interface << "." << c.member;
        // Some cases leave the vault open; locking it here gives the next unlock() the same start.
        // The event this adds is not counted, as before is read anew.
        run_lock_sequence(*state_, shell_);
        log_.clear();
    }
    // TearDown does not release this connection, so the test does, after the observers that use it
    // are gone.
    observers_.reset();
    session_bus_ = nullptr;
    g_object_unref(session_bus);
}

TEST_F(LockEvents, ASpoofedSleepSignalFromAnotherSenderIsIgnored) {
    unlock();
    install();
    // This connection owns neither name, so only the sender differs from the signal that locks the
    // vault in the sleep test.
    GDBusConnection* stranger = connect();
    emit(stranger, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", TRUE));
    settle();
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(state_->session()->is_unlocked());
    g_object_unref(stranger);
}

TEST_F(LockEvents, WithoutALoginSessionSleepAndScreenSaversStillWork) {
    logind_->has_session = false;
    // install() is not used here, as it waits for session_watched(), which stays false without a
    // session.
    observers_ =
        std::make_unique<LockObservers>(program_, program_, lock_event_handler(*state_, shell_));
    EXPECT_EQ(observers_->subscriptions(), 3);
    ASSERT_TRUE(pump_until([&] { return observers_->inhibiting_sleep(); }));
    round_trip(program_);
    unlock();
    emit(services_, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
         g_variant_new("(b)", TRUE));
    ASSERT_TRUE(pump_until([&] { return !state_->session()->is_unlocked(); }));
    EXPECT_FALSE(observers_->session_watched());
}

}  // namespace lock_events_test
}  // namespace
}  // namespace corvane::desktop::platform
