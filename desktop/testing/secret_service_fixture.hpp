// A Secret Service of the test's own: a private D-Bus session bus and gnome-keyring on it,
// with its keyrings in a temporary folder, so that no test reads or writes the keyring of
// the person running it. The bus and the daemon stop when the fixture is destroyed.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/temp_dir.hpp"

extern char** environ;

namespace corvane::desktop::testing {

class PrivateSecretService {
public:
    // Without the keyring, only the bus (for code that needs a session bus and nothing on it).
    explicit PrivateSecretService(bool with_keyring = true) {
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        // Both daemons find their folders, and libsecret its bus, through the environment.
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        if (!start_bus() || !with_keyring) return;
        if (!start_keyring()) return;
        wait_for_service();
    }
    ~PrivateSecretService() {
        if (keyring_pid_ > 0) {
            ::kill(keyring_pid_, SIGTERM);
            int status = 0;
            ::waitpid(keyring_pid_, &status, 0);
        }
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
            int status = 0;
            ::waitpid(bus_pid_, &status, 0);
        }
    }
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    // Empty when the service is up.
    const std::string& error() const noexcept { return error_; }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (std::string& text : texts) out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    }

    bool start_bus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                         "--print-address=3"};
        auto argv = pointers(args);
        const int spawned =
            ::posix_spawnp(&bus_pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            bus_pid_ = -1;
            ::close(fds[0]);
            error_ = std::string("cannot start dbus-daemon: ") + std::strerror(spawned);
            return false;
        }
        // The address is printed once the bus accepts connections.
        std::string address;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
        if (address.empty()) {
            error_ = "dbus-daemon printed no address";
            return false;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    bool start_keyring() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // --foreground keeps the daemon our child; it owns the name once it has read the
        // password, creating and unlocking the login keyring with it (an empty one would
        // make it ask through a prompt).
        std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"};
        auto argv = pointers(args);
        const int spawned = ::posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &actions, nullptr,
                                           argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (spawned != 0) {
            keyring_pid_ = -1;
            ::close(fds[1]);
            error_ = std::string("cannot start gnome-keyring-daemon: ") + std::strerror(spawned);
            return false;
        }
        constexpr std::string_view kPassword = "throw-away test keyring password";
        if (::write(fds[1], kPassword.data(), kPassword.size()) !=
            static_cast<ssize_t>(kPassword.size())) {
            error_ = "cannot hand gnome-keyring-daemon its password";
        }
        ::close(fds[1]);
        return error_.empty();
    }

    // Until the daemon owns the service's name, a request would make the bus start another
    // keyring daemon, one whose keyring is locked.
    void wait_for_service() {
        GError* failure = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        if (bus == nullptr) {
            error_ = std::string("cannot reach the private bus: ") + failure->message;
            g_error_free(failure);
            return;
        }
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        struct Wait {
            GMainLoop* loop;
            bool appeared = false;
        } wait{loop};
        const guint watch = g_bus_watch_name_on_connection(
            bus, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                w->appeared = true;
                g_main_loop_quit(w->loop);
            },
            nullptr, &wait, nullptr);
        // A daemon that never comes up ends the wait instead of hanging the test.
        GSource* limit = g_timeout_source_new_seconds(20);
        g_source_set_callback(
            limit,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(limit, context);
        g_main_loop_run(loop);
        g_source_destroy(limit);
        g_source_unref(limit);
        g_bus_unwatch_name(watch);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        g_object_unref(bus);
        if (!wait.appeared) error_ = "gnome-keyring-daemon did not take the Secret Service name";
    }

    common::testing::TempDir temp_{"keyring"};
    std::filesystem::path root_ = temp_.path();
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string error_;
};

}  // namespace corvane::desktop::testing
