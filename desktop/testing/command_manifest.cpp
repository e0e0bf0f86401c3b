// Prints the program's command table as JSON, one command a line: its name, whether it
// runs inside the dispatch call or as a task, whether it stamps the auto-lock activity
// time, whether it is built, and for a built command what its wrapper reads and answers
// (see desktop/ipc/command_description.hpp). The interface's command map is checked
// against it at build time.
#include <cstdio>
#include <string>

#include "common/json/writer.hpp"
#include "desktop/commands/command_rows.hpp"

int main() {
    using namespace corvane;
    for (const desktop::CommandRow& row : desktop::commands::command_rows()) {
        common::json::Writer w;
        w.begin_object();
        w.key("name");
        w.string(row.name);
        w.key("kind");
        w.string(row.kind == desktop::CommandKind::Sync ? "sync" : "async");
        w.key("stamps");
        w.boolean(row.stamps);
        w.key("built");
        w.boolean(row.entry.built);
        w.end_object();
        std::string line = w.take_string();
        if (row.entry.built && row.entry.describe != nullptr) {
            line.pop_back();  // the closing brace
            line += ",\"description\":";
            line += row.entry.describe();
            line += '}';
        }
        std::puts(line.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
