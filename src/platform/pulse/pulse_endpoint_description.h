// What the backend knows of one endpoint: a sink of the server (an output) or a source
// that is not a sink's monitor (an input).
#pragma once

#include "pulse_api.h"

#include <string>

namespace kelvane::platform::pulse {

enum class EndpointFlow { output, input };

struct EndpointDescription {
    EndpointFlow flow = EndpointFlow::output;
    // The server's name of the sink or source: the endpoint's id. Sinks and sources
    // share one namespace on the server, so the name alone tells which it is; for real
    // hardware it stays the same across restarts.
    std::string name;
    std::string description;  // the name shown to people (UTF-8)
    // The source a recording of the endpoint reads: a sink's monitor, or the source itself.
    std::string recorded_source;
    pa_sample_spec sample_spec{};
    pa_channel_map channel_map{};
};

}  // namespace kelvane::platform::pulse
