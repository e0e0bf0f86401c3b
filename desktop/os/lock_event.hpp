// The system events after which the vault locks, as the platform reports them.
#pragma once

namespace corvane::desktop::os {

enum class LockEvent {
    Sleep,            // the machine is about to suspend
    ScreenSaver,      // a screen saver became active
    SessionLock,      // the login session was asked to lock
    SessionInactive,  // this session was switched away from
};

}  // namespace corvane::desktop::os
