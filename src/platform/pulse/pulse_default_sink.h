// What the engine's "default render endpoint" is on the sound server: its default
// sink, with the format it mixes in and the monitor source that carries that mix.
#pragma once

#include "pulse_api.h"

#include <string>

#include "pulse_connection.h"

namespace kelvane::platform::pulse {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): the server has no default sink.
constexpr HRESULT endpoint_not_found = hresult_from_bits(0x80070490u);

struct SinkDescription {
    std::string name;
    std::string monitor_source;
    pa_sample_spec sample_spec{};
    pa_channel_map channel_map{};
};

// Asks the server for its default sink. Fails with AUDCLNT_E_SERVICE_NOT_RUNNING when
// the server is gone or does not answer, endpoint_not_found when there is no sink.
HRESULT query_default_sink(PulseConnection& connection, SinkDescription* sink);

}  // namespace kelvane::platform::pulse
