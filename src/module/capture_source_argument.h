// The source a recorder or session of _kelvane_sources is asked for, from its Python
// arguments (kind, device id, process id).
#pragma once

#include <cstdint>
#include <string>

#include "audio_recorder.h"

namespace kelvane::bindings {

// Raises ValueError for an unknown kind or a process id that does not fit the kind.
kelvane::CaptureSource source_of(const std::string& kind, const std::string& device_id, std::uint32_t process_id);

}  // namespace kelvane::bindings
