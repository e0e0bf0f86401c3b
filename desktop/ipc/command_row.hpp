// A row of the command table and the built form of a command, without the framework
// that builds one (command.hpp): what a command family's header needs to say that it
// has rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop {

class Shell;  // the window shell, which some handlers are given
struct Invocation;
struct CommandServices;

enum class CommandKind : std::uint8_t { Sync, Async };

// The built form of a command: reads its arguments, stamps activity when told to (the
// dispatcher says so for a stamping row called by a person), runs and answers. A row
// without an entry is a command whose subsystem is not built yet; it is answered as an
// unknown name.
struct CommandEntry {
    void (*run)(Invocation&& invocation, bool stamps, CommandServices& services) = nullptr;
    CommandKind kind = CommandKind::Sync;
    bool built = false;  // `run` is set
    // Its arguments' keys and forms and its result's (see command_description.hpp).
    std::string (*describe)() = nullptr;
};

struct CommandRow {
    std::string_view name;  // snake_case, matched exactly
    CommandKind kind;
    bool stamps;         // records user activity once its arguments are read
    CommandEntry entry;  // no `run` until the owning subsystem is built
};

// A built command must run the way its row says, or a sync row would run a task (or
// the reverse) without anyone noticing.
constexpr bool rows_agree(std::span<const CommandRow> rows) {
    for (const CommandRow& row : rows) {
        if (row.entry.built && row.entry.kind != row.kind) return false;
    }
    return true;
}

}  // namespace corvane::desktop
