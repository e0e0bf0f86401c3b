// The command dispatcher: finds the row for an invocation's name and runs its command,
// inside the call (sync) or as a task on the async runtime (async). A row's activity
// stamp applies to the calls a person made; the page's background calls never stamp.
#pragma once

#include "desktop/ipc/command_table.hpp"
#include "desktop/ipc/invocation.hpp"

namespace corvane::desktop {

class Dispatcher {
public:
    Dispatcher(const CommandTable& table, CommandServices& services)
        : table_(table), services_(services) {}

    // True when the name is a built command: the invocation has been taken and is
    // answered, now or by its task. False for any other name: the invocation is left
    // as it was, unanswered, for the caller to answer as not found.
    bool dispatch(Invocation& invocation);

private:
    const CommandTable& table_;
    CommandServices& services_;
};

}  // namespace corvane::desktop
