// Program entry and start-up of corvane-desktop.
#pragma once

namespace corvane::desktop {

// Starts the application and runs it until it exits; the exit status. A restart that was
// asked for replaces the process with a new copy of the program instead of returning.
int run(int argc, char** argv);

}  // namespace corvane::desktop
