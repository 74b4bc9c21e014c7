// The server's sinks and sources as endpoints: the default ones, one by name, and all
// of one flow. Each query takes the connection's lock and waits for the answer. They
// fail with AUDCLNT_E_SERVICE_NOT_RUNNING when the server is gone or does not answer.
#pragma once

#include <vector>

#include "pulse_connection.h"
#include "pulse_endpoint_description.h"

namespace kelvane::platform::pulse {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no such endpoint.
constexpr HRESULT endpoint_not_found = hresult_from_bits(0x80070490u);

// The server's default sink; endpoint_not_found when there is none.
HRESULT query_default_sink(PulseConnection& connection, EndpointDescription* sink);

// The server's default source; endpoint_not_found when there is none or it is a sink's
// monitor (that is an output's recording, not an input).
HRESULT query_default_source(PulseConnection& connection, EndpointDescription* source);

// The sink, or source that is not a monitor, named `name`; endpoint_not_found when
// there is none.
HRESULT query_endpoint(PulseConnection& connection, const std::string& name, EndpointDescription* endpoint);

// Every sink (outputs) or every source that is not a monitor (inputs), in the server's
// order; `endpoints` is replaced.
HRESULT query_endpoints(PulseConnection& connection, EndpointFlow flow, std::vector<EndpointDescription>* endpoints);

}  // namespace kelvane::platform::pulse
