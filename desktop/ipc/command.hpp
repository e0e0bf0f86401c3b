// How a command handler is reached: its parameters are either injected (the application
// state, the other managed states, the calling window, the raw request body) or read
// from the JSON argument object under the camelCase form of their snake_case name. A
// command runs inside the dispatch call (sync) or as a task on the async runtime
// (async, async_command.hpp); either way its answer goes back through the invocation's
// one-shot reply. This header is the whole framework of sync commands, and needs
// neither Asio nor the generic JSON library.
//
//   AppResult<std::string> get_item(AppState&, std::string id);
//   inline constexpr CommandEntry kGetItem =
//       sync_command<&get_item, Inject<AppState>, Arg<"id", std::string>>;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/async/asio_fwd.hpp"
#include "common/json/json.hpp"
#include "desktop/ipc/activity_recorder.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_description.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/invocation.hpp"
#include "desktop/ipc/shell.hpp"

namespace corvane::desktop {

// The states a handler can have injected; the framework only hands them on.
class AppState;
class GlobalShortcutStatusState;
class LifecycleState;

// The executor where async commands run, held by pointer so that the files of sync
// commands need no Asio header; async_command.hpp reads it.
class CommandExecutor {
public:
    CommandExecutor(boost::asio::any_io_executor executor);  // NOLINT: implicit, as the executor
    const boost::asio::any_io_executor& get() const noexcept { return *executor_; }

private:
    std::shared_ptr<const boost::asio::any_io_executor> executor_;
};

// Everything a handler can have injected. Lives as long as the async runtime runs.
struct CommandServices {
    AppState& app;
    ActivityRecorder& activity;  // stamped for the commands whose row says so
    LifecycleState& lifecycle;
    GlobalShortcutStatusState& shortcuts;
    Shell& shell;
    CommandExecutor executor;  // where async commands run
};

// "item_id" -> "itemId", "chunk_b64" -> "chunkB64": every word after the first
// capitalised, the underscores removed.
std::string camel_case_key(std::string_view snake_name);

template <std::size_t N>
struct FixedString {
    std::array<char, N> chars{};
    constexpr FixedString(const char (&text)[N]) {  // NOLINT: implicit for template use
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr std::string_view view() const { return {chars.data(), N - 1}; }
};

namespace detail {

template <std::size_t N>
struct CamelKey {
    std::array<char, N> chars{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

template <std::size_t N>
constexpr CamelKey<N> camel_case(const FixedString<N>& name) {
    CamelKey<N> key;
    bool upper_next = false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const char c = name.chars[i];
        if (c == '_') {
            upper_next = key.size != 0;
            continue;
        }
        key.chars[key.size++] =
            upper_next && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper_next = false;
    }
    return key;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// Finds `key` in the JSON object `text` and reads its value into `out` (the last one
// when the key is repeated); leaves `out` empty when the text is not an object or has
// no such member. Values go straight from the request into the parameter, so a secret
// read into a SecretString leaves no other copy behind.
template <class T>
common::json::Status read_member(std::string_view text, std::string_view key,
                                 std::optional<T>& out) {
    namespace json = common::json;
    json::TextReader reader(text);
    auto kind = reader.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::Kind::Object) return {};
    if (auto begun = reader.begin_object(); !begun) return begun;
    std::string scratch;
    for (bool first = true;; first = false) {
        std::string_view name;
        auto more = reader.next_member(first, name, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (name == key) {
            T& value = out.emplace();
            if (auto read = json::Codec<T>::read(reader, value); !read) {
                out.reset();
                return read;
            }
        } else if (auto skipped = reader.skip_value(); !skipped) {
            return skipped;
        }
    }
    return reader.finish();
}

template <class T>
common::SecretString write_result(const T& value) {
    return common::json::write_secret(value);
}

// The screens show their own sentence for a failure; the failure's own text goes to the
// program's log, where it helps whoever reads a diagnostic bundle.
void log_command_failure(std::string_view command, const AppError& error);
void log_command_failure(std::string_view command, std::string_view text);

// Sends a handler's result: a value, or its failure as an AppError object or, for the
// commands whose errors are plain text, as a JSON string.
template <class R>
void answer(std::string_view command, Reply& reply, R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsExpected<T>::value) {
        if (!result) {
            using E = typename T::error_type;
            if constexpr (std::is_same_v<E, AppError>) {
                log_command_failure(command, result.error());
                reply.error(result.error().to_json());
            } else {
                log_command_failure(command, std::string_view(result.error()));
                reply.error_text(std::string_view(result.error()));
            }
            return;
        }
        if constexpr (std::is_void_v<typename T::value_type>)
            reply.ok("null");
        else
            reply.ok(write_result(*result));
    } else {
        reply.ok(write_result(result));
    }
}

inline void answer_failure(std::string_view command, Reply& reply, const std::exception& error) {
    const AppError failure = AppError::internal(error.what());
    log_command_failure(command, failure);
    reply.error(failure.to_json());
}

}  // namespace detail

// A value parameter: read from the argument object under its camelCase key. An
// optional parameter that is absent or null is read as absent.
template <FixedString Name, class T>
struct Arg {
    static constexpr auto kKey = detail::camel_case(Name);
    static constexpr std::string_view key() { return kKey.view(); }
    using Held = T;

    static std::expected<void, std::string> read(Invocation& invocation, CommandServices&,
                                                 Held& out) {
        const std::string_view command = invocation.command;
        if (invocation.body.kind == Body::Kind::Raw) {
            return std::unexpected(
                detail::invalid_args(key(), command, detail::bytes_payload_reason(command, key())));
        }
        std::optional<T> found;
        if (auto read = detail::read_member<T>(invocation.body.text(), key(), found); !read) {
            return std::unexpected(detail::invalid_args(key(), command, read.error().to_string()));
        }
        if (found) {
            out = std::move(*found);
            return {};
        }
        if constexpr (detail::IsOptional<T>::value) {
            out.reset();
            return {};
        } else {
            return std::unexpected(
                detail::invalid_args(key(), command, detail::missing_key_reason(command, key())));
        }
    }
    static T&& get(Held& held) { return std::move(held); }
};

// An injected managed state or service, never read from the JSON.
template <class T>
struct Inject {
    using Held = T*;
    static std::expected<void, std::string> read(Invocation&, CommandServices& services,
                                                 Held& out) {
        if constexpr (std::is_same_v<T, AppState>)
            out = &services.app;
        else if constexpr (std::is_same_v<T, LifecycleState>)
            out = &services.lifecycle;
        else if constexpr (std::is_same_v<T, GlobalShortcutStatusState>)
            out = &services.shortcuts;
        else if constexpr (std::is_same_v<T, Shell>)
            out = &services.shell;
        else
            static_assert(sizeof(T) == 0, "not an injectable state");
        return {};
    }
    static T& get(Held held) { return *held; }
};

// The label of the window whose page invoked the command.
struct CallingWindow {
    using Held = std::string_view;
    static std::expected<void, std::string> read(Invocation& invocation, CommandServices&,
                                                 Held& out) {
        out = invocation.window;
        return {};
    }
    static std::string_view get(Held held) { return held; }
};

// The request body itself, for the commands that take raw bytes.
struct RequestBody {
    static constexpr bool kRawBody = true;
    using Held = const Body*;
    static std::expected<void, std::string> read(Invocation& invocation, CommandServices&,
                                                 Held& out) {
        out = &invocation.body;
        return {};
    }
    static const Body& get(Held held) { return *held; }
};

namespace detail {

// Reads the parameters in their declared order; the first that cannot be read answers
// the invocation and ends it.
template <class... Params, std::size_t... I>
bool read_params(Invocation& invocation, CommandServices& services,
                 std::tuple<typename Params::Held...>& held, std::index_sequence<I...>) {
    std::string failure;
    const bool ok = ([&] {
        auto read = Params::read(invocation, services, std::get<I>(held));
        if (!read) failure = std::move(read.error());
        return read.has_value();
    }() && ...);
    if (!ok) {
        log_command_failure(invocation.command, failure);
        invocation.reply.error_text(failure);
    }
    return ok;
}

template <auto Fn, class... Params>
void run_sync(Invocation&& invocation, bool stamps, CommandServices& services) {
    std::tuple<typename Params::Held...> held;
    if (!read_params<Params...>(invocation, services, held, std::index_sequence_for<Params...>{}))
        return;
    if (stamps) services.activity.record_activity();
    try {
        auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Fn(Params::get(std::get<I>(held))...);
        };
        using R = decltype(call(std::index_sequence_for<Params...>{}));
        if constexpr (std::is_void_v<R>) {
            call(std::index_sequence_for<Params...>{});
            invocation.reply.ok("null");
        } else {
            answer(invocation.command, invocation.reply,
                   call(std::index_sequence_for<Params...>{}));
        }
    } catch (const std::exception& error) {
        answer_failure(invocation.command, invocation.reply, error);
    }
}

}  // namespace detail

template <auto Fn, class... Params>
inline constexpr CommandEntry sync_command{&detail::run_sync<Fn, Params...>, CommandKind::Sync,
                                           true, &detail::describe_command<Fn, Params...>};

}  // namespace corvane::desktop
