// The activation parameters of per-process loopback capture: the audio that one
// process and its descendants play, on whatever output they play it. The layout is
// the one the system reads from the activation's blob; the names are ours, the same
// on every platform (not every Windows toolchain declares them).
#pragma once

#include <cstdint>

namespace kelvane::platform {

// The virtual device that per-process loopback is activated on.
inline constexpr char16_t process_loopback_device_path[] = u"VAD\\Process_Loopback";

enum class AudioClientActivationType : std::int32_t { plain = 0, process_loopback = 1 };
enum class ProcessLoopbackMode : std::int32_t { include_target_process_tree = 0, exclude_target_process_tree = 1 };

struct ProcessLoopbackParams {
    std::uint32_t target_process_id;
    ProcessLoopbackMode mode;
};

struct AudioClientActivationParams {
    AudioClientActivationType type;
    ProcessLoopbackParams process_loopback;
};

static_assert(sizeof(AudioClientActivationParams) == 12, "the system reads three 32-bit fields");

}  // namespace kelvane::platform
