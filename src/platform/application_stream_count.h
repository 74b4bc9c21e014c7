// How many of an application's streams a per-application capture client records now,
// where the platform can tell: a count that the client keeps up to date. It can be
// read from any thread, and outlives the client for as long as it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_platform.h"

namespace kelvane::platform {

using ApplicationStreamCount = std::shared_ptr<const std::atomic<std::uint32_t>>;

#ifdef _WIN32
// The system's per-application client says nothing of the streams it records.
inline ApplicationStreamCount application_stream_count(IAudioClient*) { return nullptr; }
#else
// The count of `client`, an initialized per-application capture client; null for any
// other client, or where no backend counts.
ApplicationStreamCount application_stream_count(IAudioClient* client);
#endif

}  // namespace kelvane::platform
