// Tells a session when the default device it records changes: a notification client
// registered on the enumerator that opened the source. Used where the platform keeps
// a stream on the device it was opened on (Windows); a sound server moves a monitor
// stream to the new default itself.
#pragma once

#include <functional>
#include <memory>

#include "audio_platform.h"

namespace kelvane {

class DefaultDeviceWatcher {
public:
    // Registers a client that calls `changed` (on whatever thread the platform tells
    // it on) when the default device of `flow` for the console role changes. Null when
    // the platform refuses the registration: the source then stays where it is.
    static std::unique_ptr<DefaultDeviceWatcher> watch(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                                                       std::function<void()> changed);
    // Unregisters: `changed` is not called after this returns.
    ~DefaultDeviceWatcher();
    DefaultDeviceWatcher(const DefaultDeviceWatcher&) = delete;
    DefaultDeviceWatcher& operator=(const DefaultDeviceWatcher&) = delete;

private:
    class Client;
    DefaultDeviceWatcher(IMMDeviceEnumerator* enumerator, Client* client);

    IMMDeviceEnumerator* enumerator_;  // held by the source, which outlives this
    Client* client_;                   // one reference of ours
};

}  // namespace kelvane
