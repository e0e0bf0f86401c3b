/*
 * Calls the found row's function, settling from the invocation whether activity is stamped before
 * the invocation is given away.
 */
#include "desktop/ipc/dispatcher.hpp"

namespace corvane::desktop {

bool Dispatcher::dispatch(Invocation& invocation) {
    const CommandRow* row = table_.find(invocation.command);
    if (row == nullptr || !row->entry.built) return false;
    const bool stamps = row->stamps && !invocation.background;
    row->entry.run(std::move(invocation), stamps, services_);
    return true;
}

}  // namespace corvane::desktop
