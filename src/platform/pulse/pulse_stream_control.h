// Controls of the sound-server streams (pulse_stream.cpp) that only benchmarks use.
#pragma once

#include <chrono>

namespace kelvane::platform::pulse {

// How often the server hands recorded data over (the fragment size a loopback stream
// asks for), for streams opened from now on.
std::chrono::microseconds record_fragment();
void set_record_fragment(std::chrono::microseconds fragment);

}  // namespace kelvane::platform::pulse
