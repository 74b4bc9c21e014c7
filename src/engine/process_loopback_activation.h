// Activation of the per-application loopback client (what one process and its
// descendants play) through the system's asynchronous activation: shared by every
// engine that records an application.
#pragma once

#include <cstdint>

#include "audio_platform.h"

namespace kelvane {

// Activates the client of `process_id`'s tree and sets *client (one reference); throws
// std::runtime_error "Failed to activate per-application capture..." when the system
// offers none, does not answer in time (set_activation_timeout) or refuses.
void activate_process_loopback(std::uint32_t process_id, IAudioClient** client);

}  // namespace kelvane
