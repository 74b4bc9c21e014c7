// The devices a recorder can record: every active output and input, with the name the
// system shows and the format it mixes in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

struct Endpoint {
    std::string id;    // UTF-8, as CaptureSource::device_id takes it
    std::string name;  // UTF-8; the id when the device has no name
    bool is_input = false;
    bool is_default = false;
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
};

// Outputs first, then inputs, each in the system's order. Devices that go away while
// they are listed are left out. Throws std::runtime_error when the system cannot list
// them.
std::vector<Endpoint> list_endpoints();

}  // namespace kelvane
