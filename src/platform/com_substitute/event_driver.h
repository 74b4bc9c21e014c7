// Events whose signal comes from work that the waiting thread itself must do. A
// sound-server connection has no thread of its own: the data that signals a capture
// client's event arrives only while someone iterates the connection's loop. Such an
// event is bound to its connection (an EventDriver), and WaitForSingleObject on it
// iterates that loop, sleeping in the loop's poll on the server's descriptors, instead
// of sleeping on the event alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "com_api.h"

namespace kelvane::platform {

class EventDriver {
public:
    // Does the work that may signal the event until `signalled()` holds or `deadline`
    // passes, whichever comes first. Called by the waiting thread, with no lock of the
    // event held.
    virtual void drive_until(const std::function<bool()>& signalled,
                             std::chrono::steady_clock::time_point deadline) = 0;
    // Makes a drive_until running on another thread look at `signalled()` again soon
    // (SetEvent from a thread that does not drive).
    virtual void wake() = 0;

protected:
    ~EventDriver() = default;
};

// Binds `event` (from CreateEventW) to `driver`, which the event keeps until it is
// closed; null unbinds it. FALSE for a null event.
BOOL bind_event_driver(HANDLE event, std::shared_ptr<EventDriver> driver);

}  // namespace kelvane::platform
