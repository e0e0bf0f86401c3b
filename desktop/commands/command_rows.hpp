// The program's command table: every command the interface can invoke, grouped by the
// subsystem that owns it, whether it runs inside the dispatch call or as an async task,
// and whether it stamps the auto-lock activity time. Built into the program; nothing
// registers at run time.
#pragma once

#include <span>

#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop::commands {

std::span<const CommandRow> command_rows();

}  // namespace corvane::desktop::commands
