/*
 * Turns libpulse's asynchronous lookups into blocking queries that fill endpoint descriptions.
 * Each query takes the connection's lock, sends a request whose callback writes into an answer on
 * the caller's stack, and lets finish() iterate the loop until the answer is complete or the
 * request is cancelled. Default endpoints need two requests, first the names and then the endpoint
 * of that name. Since finish() iterates the loop, none of these queries may be called from a loop
 * callback.
 */
#include "pulse_endpoint_queries.h"

#include <new>

namespace kelvane::platform::pulse {

namespace {

// The callbacks run on the thread that iterates the main loop, inside libpulse:
// nothing may be thrown through it, so a failed copy is recorded instead.

struct DefaultNames {
    std::string sink;
    std::string source;
    bool out_of_memory = false;
};

// A name the server leaves out stays an empty string, which query_default() reads as having no
// default of that kind.
void take_default_names(pa_context*, const pa_server_info* info, void* userdata) {
    auto* answer = static_cast<DefaultNames*>(userdata);
    if (!info) return;
    try {
        if (info->default_sink_name) answer->sink = info->default_sink_name;
        if (info->default_source_name) answer->source = info->default_source_name;
    } catch (const std::bad_alloc&) {
        answer->out_of_memory = true;
    }
}

// Collects the entries of one query, whether by name or a whole list. The string behind only_named
// must outlive the request, since each entry is compared with it.
struct EndpointsAnswer {
    // For a query by name, that name: PipeWire's server also answers a sink query for
    // "<sink>.monitor" with the sink, which is not the endpoint of that name.
    const std::string* only_named = nullptr;
    std::vector<EndpointDescription> endpoints;
    bool out_of_memory = false;

    void add(EndpointFlow flow, const char* name, const char* description, const char* recorded_source,
             const pa_sample_spec& spec, const pa_channel_map& channel_map) {
        // For the name "out.monitor" an answer describing the sink "out" is dropped here, so the
        // query ends with no endpoint instead of the wrong one.
        if (only_named && *only_named != name) return;
        try {
            endpoints.push_back(
                EndpointDescription{flow, name, description ? description : name, recorded_source, spec, channel_map});
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
};

// Called once per matching sink or source, then once more with eol set (negative on
// error, such as no object of that name).
void take_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || !info || !info->name || !info->monitor_source_name) return;
    static_cast<EndpointsAnswer*>(userdata)->add(EndpointFlow::output, info->name, info->description,
                                                 info->monitor_source_name, info->sample_spec, info->channel_map);
}

// Sources that monitor a sink are skipped, so inputs never include the loopback of an output. An
// input is recorded directly, hence its own name is also the recorded source.
void take_input(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || !info || !info->name || info->monitor_of_sink != PA_INVALID_INDEX) return;
    static_cast<EndpointsAnswer*>(userdata)->add(EndpointFlow::input, info->name, info->description, info->name,
                                                 info->sample_spec, info->channel_map);
}

// The flag is meaningful only once finish() has succeeded. One failed copy fails the whole query,
// so a list with entries missing is never returned as complete.
HRESULT finish_query(PulseConnection& connection, const MainloopLock& lock, pa_operation* request,
                     const EndpointsAnswer& answer) {
    if (!connection.finish(lock, request)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return answer.out_of_memory ? E_OUTOFMEMORY : S_OK;
}

HRESULT query_default_names(PulseConnection& connection, const MainloopLock& lock, DefaultNames* names) {
    if (!connection.ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!connection.finish(lock, pa_context_get_server_info(connection.context(lock), &take_default_names, names))) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    return names->out_of_memory ? E_OUTOFMEMORY : S_OK;
}

// The sink (outputs) or non-monitor source (inputs) named `name`, if there is one.
HRESULT query_by_name(PulseConnection& connection, const MainloopLock& lock, EndpointFlow flow,
                      const std::string& name, EndpointDescription* endpoint) {
    // The caller must have checked that the connection is ready, as this function does not.
    if (name.empty()) return endpoint_not_found;  // libpulse would refuse to send the request
    pa_context* context = connection.context(lock);
    EndpointsAnswer answer;
    answer.only_named = &name;
    pa_operation* request = flow == EndpointFlow::output
                                ? pa_context_get_sink_info_by_name(context, name.c_str(), &take_sink, &answer)
                                : pa_context_get_source_info_by_name(context, name.c_str(), &take_input, &answer);
    HRESULT answered = finish_query(connection, lock, request, answer);
    if (FAILED(answered)) return answered;
    // A completed request does not mean a match: an unknown name, a filtered monitor and an entry
    // of another name all end here with an empty list.
    if (answer.endpoints.empty()) return endpoint_not_found;
    *endpoint = std::move(answer.endpoints.front());
    return S_OK;
}

// Both requests run under one hold of the lock. A default source that is a sink's monitor gives
// endpoint_not_found, because take_input() drops it.
HRESULT query_default(PulseConnection& connection, EndpointFlow flow, EndpointDescription* endpoint) {
    MainloopLock lock(connection);
    DefaultNames defaults;
    HRESULT answered = query_default_names(connection, lock, &defaults);
    if (FAILED(answered)) return answered;
    const std::string& name = flow == EndpointFlow::output ? defaults.sink : defaults.source;
    if (name.empty()) return endpoint_not_found;
    // The endpoint may have gone between the two answers.
    return query_by_name(connection, lock, flow, name, endpoint);
}

}  // namespace

HRESULT query_default_sink(PulseConnection& connection, EndpointDescription* sink) {
    return query_default(connection, EndpointFlow::output, sink);
}

HRESULT query_default_source(PulseConnection& connection, EndpointDescription* source) {
    return query_default(connection, EndpointFlow::input, source);
}

// Tries the name as a sink first, then as an input.
HRESULT query_endpoint(PulseConnection& connection, const std::string& name, EndpointDescription* endpoint) {
    MainloopLock lock(connection);
    if (!connection.ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    HRESULT found = query_by_name(connection, lock, EndpointFlow::output, name, endpoint);
    // Only a missing sink leads on to the second lookup; success, a lost connection and lack of
    // memory are returned at once.
    if (found != endpoint_not_found) return found;
    return query_by_name(connection, lock, EndpointFlow::input, name, endpoint);
}

// Replaces the caller's list only on success. A server without endpoints of this kind gives S_OK
// and an empty list, not endpoint_not_found.
HRESULT query_endpoints(PulseConnection& connection, EndpointFlow flow, std::vector<EndpointDescription>* endpoints) {
    MainloopLock lock(connection);
    if (!connection.ready(lock)) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    pa_context* context = connection.context(lock);
    EndpointsAnswer answer;
    pa_operation* request = flow == EndpointFlow::output ? pa_context_get_sink_info_list(context, &take_sink, &answer)
                                                         : pa_context_get_source_info_list(context, &take_input, &answer);
    HRESULT answered = finish_query(connection, lock, request, answer);
    if (FAILED(answered)) return answered;
    *endpoints = std::move(answer.endpoints);
    return S_OK;
}

}  // namespace kelvane::platform::pulse
