#include "pulse_default_sink.h"

#include <new>

namespace kelvane::platform::pulse {

namespace {

// The callbacks run on the main loop's thread, inside libpulse: nothing may be thrown
// through it, so a failed copy is recorded instead.

struct DefaultSinkName {
    std::string name;
    bool present = false;
    bool out_of_memory = false;
};

void take_default_sink_name(pa_context*, const pa_server_info* info, void* userdata) {
    auto* answer = static_cast<DefaultSinkName*>(userdata);
    if (!info || !info->default_sink_name) return;
    try {
        answer->name = info->default_sink_name;
        answer->present = true;
    } catch (const std::bad_alloc&) {
        answer->out_of_memory = true;
    }
}

struct SinkAnswer {
    SinkDescription* sink;
    bool found = false;
    bool out_of_memory = false;
};

// Called once per matching sink, then once more with eol set (negative on error).
void take_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* answer = static_cast<SinkAnswer*>(userdata);
    if (eol != 0 || !info || !info->monitor_source_name) return;
    try {
        answer->sink->name = info->name;
        answer->sink->monitor_source = info->monitor_source_name;
        answer->sink->sample_spec = info->sample_spec;
        answer->sink->channel_map = info->channel_map;
        answer->found = true;
    } catch (const std::bad_alloc&) {
        answer->out_of_memory = true;
    }
}

}  // namespace

HRESULT query_default_sink(PulseConnection& connection, SinkDescription* sink) {
    MainloopLock lock(connection);
    if (!connection.ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_context* context = connection.context(lock);

    DefaultSinkName default_sink;
    if (!connection.finish(lock, pa_context_get_server_info(context, &take_default_sink_name, &default_sink))) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (default_sink.out_of_memory) return E_OUTOFMEMORY;
    if (!default_sink.present) return endpoint_not_found;

    SinkAnswer answer{sink};
    pa_operation* request =
        pa_context_get_sink_info_by_name(context, default_sink.name.c_str(), &take_sink_info, &answer);
    if (!connection.finish(lock, request)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (answer.out_of_memory) return E_OUTOFMEMORY;
    // The sink may have gone between the two answers.
    if (!answer.found) return endpoint_not_found;
    return S_OK;
}

}  // namespace kelvane::platform::pulse
