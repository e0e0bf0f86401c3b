#include "desktop/ipc/dispatcher.hpp"

namespace corvane::desktop {

bool Dispatcher::dispatch(Invocation& invocation) {
    const CommandRow* row = table_.find(invocation.command);
    if (row == nullptr || !row->entry.built) return false;
    row->entry.run(std::move(invocation), row->stamps, services_);
    return true;
}

}  // namespace corvane::desktop
