// The async half of the command framework (command.hpp): a command whose handler
// returns an awaitable runs as a task on the async runtime, which reads its arguments,
// awaits the handler and answers. Only the files that define async commands include
// this, since it brings in Asio's coroutines.
//
//   boost::asio::awaitable<AppResult<std::string>> get_item(AppState&, std::string id);
//   inline constexpr CommandEntry kGetItem =
//       async_command<&get_item, Inject<AppState>, Arg<"id", std::string>>;
#pragma once

#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "desktop/ipc/command.hpp"
#include "desktop/ipc/command_description.hpp"
#include "desktop/ipc/command_row.hpp"
#include "desktop/ipc/invocation.hpp"

namespace corvane::desktop {

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<boost::asio::awaitable<T>> : std::true_type {};

// An async command is described by the result its task answers.
template <class T>
struct Unwrapped<boost::asio::awaitable<T>> {
    using Type = typename Unwrapped<T>::Type;
};

template <auto Fn, class... Params>
boost::asio::awaitable<void> run_async_task(Invocation invocation, bool stamps,
                                            CommandServices& services) {
    std::tuple<typename Params::Held...> held;
    if (!read_params<Params...>(invocation, services, held, std::index_sequence_for<Params...>{}))
        co_return;
    if (stamps) services.activity.record_activity();
    try {
        auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Fn(Params::get(std::get<I>(held))...);
        };
        using Task = decltype(call(std::index_sequence_for<Params...>{}));
        static_assert(IsAwaitable<Task>::value, "an async command returns an awaitable");
        using R = typename Task::value_type;
        if constexpr (std::is_void_v<R>) {
            co_await call(std::index_sequence_for<Params...>{});
            invocation.reply.ok("null");
        } else {
            answer(invocation.command, invocation.reply,
                   co_await call(std::index_sequence_for<Params...>{}));
        }
    } catch (const std::exception& error) {
        answer_failure(invocation.command, invocation.reply, error);
    }
}

template <auto Fn, class... Params>
void run_async(Invocation&& invocation, bool stamps, CommandServices& services) {
    // The task reads its own arguments; the dispatch call returns at once.
    boost::asio::co_spawn(services.executor.get(),
                          run_async_task<Fn, Params...>(std::move(invocation), stamps, services),
                          boost::asio::detached);
}

}  // namespace detail

template <auto Fn, class... Params>
inline constexpr CommandEntry async_command{&detail::run_async<Fn, Params...>, CommandKind::Async,
                                            true, &detail::describe_command<Fn, Params...>};

}  // namespace corvane::desktop
