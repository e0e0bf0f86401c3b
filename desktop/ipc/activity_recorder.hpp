// What the command gate stamps once a command's arguments are read: the user was active
// now. The auto-lock measures its idle time from that stamp.
#pragma once

namespace corvane::desktop {

class ActivityRecorder {
public:
    virtual void record_activity() noexcept = 0;

protected:
    ~ActivityRecorder() = default;
};

}  // namespace corvane::desktop
