// The part of the sound server's client library (libpulse) that the backend uses,
// declared here and loaded at run time from libpulse.so.0, so that building needs no
// development package and the module links against no audio library. Written from
// libpulse's published API documentation; tests/cpp/pulse_api_layout_test.cpp holds
// every declaration to the installed library's own headers.
//
// The names are libpulse's, inside this namespace. Each function is one line of
// KELVANE_PULSE_FUNCTIONS: (result, name, parameters, arguments). load_libpulse()
// resolves them all; the inline functions below call through the resolved pointers.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace kelvane::platform::pulse {

// Opaque objects of the library.
struct pa_mainloop;
// These types stay incomplete, so code can hold and pass pointers to them but cannot create, copy
// or measure them. The objects come from calls such as pa_context_new and pa_stream_new and go
// back to the library through the matching unref or free.
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pa_time_event;
struct pa_spawn_api;
struct pa_proplist;

using pa_usec_t = std::uint64_t;
// pa_usec_t counts microseconds, so 10 ms is 10 * PA_USEC_PER_MSEC = 10000. It is unsigned: taking
// a later time from an earlier one wraps to a huge value, which is why pa_stream_get_latency
// returns the sign through a separate argument.
constexpr pa_usec_t PA_USEC_PER_MSEC = 1000;
constexpr pa_usec_t PA_USEC_PER_SEC = 1000000;
// The library's index for "no such object". Zero is an ordinary index, so an absent sink, source
// or client has to be tested against this value and not against 0.
constexpr std::uint32_t PA_INVALID_INDEX = 0xFFFFFFFFu;
// Sets the array lengths in pa_channel_map and pa_cvolume, and through them the offset of every
// member that follows those structs in the info records. With another number those members would
// be read from the wrong place.
constexpr unsigned PA_CHANNELS_MAX = 32;

// A subset of the library's formats, under the library's own numbers. An answer from the server
// can hold a number not listed here; the fixed int type keeps such a value well defined, so
// compare with the formats you support and treat the rest as unsupported.
enum pa_sample_format_t : int {
    PA_SAMPLE_S16LE = 3,
    PA_SAMPLE_FLOAT32LE = 5,
    PA_SAMPLE_S32LE = 7,
};

// One frame is one sample for each channel: two channels of PA_SAMPLE_FLOAT32LE make 2 * 4 = 8
// bytes. Sizes passed to the library are in bytes, so frame counts must first be multiplied by
// pa_frame_size().
struct pa_sample_spec {
    pa_sample_format_t format;
    std::uint32_t rate;
    std::uint8_t channels;
};

// Positions are an enumeration in the library; only copied here, never interpreted.
using pa_channel_position_t = int;

// Only the first `channels` entries of the map carry meaning, but the array always has its full
// length, because the struct is embedded by value in the info records below.
struct pa_channel_map {
    std::uint8_t channels;
    pa_channel_position_t map[PA_CHANNELS_MAX];
};

enum pa_channel_map_def_t : int {
    // Selects the speaker order of the Windows extensible wave format when passed to
    // pa_channel_map_init_extend, so that the channels of a caller's WAVEFORMATEX land on the
    // matching speakers.
    PA_CHANNEL_MAP_WAVEEX = 3,
};

// One volume for each channel, laid out like pa_channel_map: a count, then a full-length array of
// which the first `channels` entries count.
struct pa_cvolume {
    std::uint8_t channels;
    std::uint32_t values[PA_CHANNELS_MAX];
};

// Every member is a number of bytes, not frames or time; 10 ms of stereo float at 48000 Hz is 480
// * 8 = 3840. The library takes the all-ones value as a request for the server's default. For
// recording, maxlength and fragsize matter; the other three shape playback.
struct pa_buffer_attr {
    std::uint32_t maxlength;
    std::uint32_t tlength;
    std::uint32_t prebuf;
    std::uint32_t minreq;
    std::uint32_t fragsize;
};

// A stream's timing information as the server last reported it (the library's is
// longer; only these members are read).
struct pa_timing_info {
    // Local time at which the figures were taken. They age from then on, so a reader that needs
    // the present latency has to allow for the time passed since.
    struct timeval timestamp;
    // Nonzero when the clocks of client and server machine are taken to agree, which is what makes
    // one-way transport times meaningful.
    int synchronized_clocks;
    pa_usec_t sink_usec;    // how long the sink holds what it renders before it is heard
    pa_usec_t source_usec;  // how long recorded frames wait in the source
};

// A connection moves upward from CONNECTING to READY and can drop to FAILED or TERMINATED, which
// it does not leave. Queries and streams need READY. The state advances while the main loop is
// iterated, so waiting for it without iterating would not end.
enum pa_context_state_t : int {
    PA_CONTEXT_UNCONNECTED = 0,
    PA_CONTEXT_CONNECTING = 1,
    PA_CONTEXT_AUTHORIZING = 2,
    PA_CONTEXT_SETTING_NAME = 3,
    PA_CONTEXT_READY = 4,
    PA_CONTEXT_FAILED = 5,
    PA_CONTEXT_TERMINATED = 6,
};

// Good means connected or still on the way there, not usable yet: a wait for READY can continue
// while this holds and must give up once it does not. UNCONNECTED counts as not good, so the test
// belongs after pa_context_connect.
inline bool PA_CONTEXT_IS_GOOD(pa_context_state_t state) {
    return state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME ||
           state == PA_CONTEXT_READY;
}

enum pa_context_flags_t : int {
    // Without this flag the library may start a sound server of its own when it finds none
    // running; with it, the connection attempt fails instead.
    PA_CONTEXT_NOAUTOSPAWN = 1,
};

// A stream is CREATING from its connect call until the server has answered. Its device index,
// timing and data are to be asked for once it is READY.
enum pa_stream_state_t : int {
    PA_STREAM_UNCONNECTED = 0,
    PA_STREAM_CREATING = 1,
    PA_STREAM_READY = 2,
    PA_STREAM_FAILED = 3,
    PA_STREAM_TERMINATED = 4,
};

// As with the context, this holds while creation is still under way, so it tells a wait whether to
// go on, not whether the stream can be used. A stream that has not been connected gives false.
inline bool PA_STREAM_IS_GOOD(pa_stream_state_t state) {
    return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

// Single bits to be combined with |. The combination is an int in C++, so it has to be cast back
// to this type for the connect calls: START_CORKED | DONT_MOVE is 0x0001 | 0x0200 = 0x0201.
enum pa_stream_flags_t : int {
    PA_STREAM_START_CORKED = 0x0001,
    // Lets the library estimate timing between reports from the server;
    // PA_STREAM_AUTO_TIMING_UPDATE below asks for those reports regularly. Without any timing
    // update, latency queries have no data to answer from.
    PA_STREAM_INTERPOLATE_TIMING = 0x0002,
    PA_STREAM_AUTO_TIMING_UPDATE = 0x0008,
    // Keeps the stream on the device it was connected to, where the server could otherwise move it
    // to another sink or source.
    PA_STREAM_DONT_MOVE = 0x0200,
    PA_STREAM_ADJUST_LATENCY = 0x2000,
};

// An operation leaves RUNNING while the main loop is iterated. CANCELLED also ends it, and its
// callback may then not have run, so results a callback was to fill in cannot be relied on unless
// the state is DONE.
enum pa_operation_state_t : int {
    PA_OPERATION_RUNNING = 0,
    PA_OPERATION_DONE = 1,
    PA_OPERATION_CANCELLED = 2,
};

enum pa_seek_mode_t : int {
    // The offset given to pa_stream_write counts from the current write position, so an offset of
    // 0 appends right after the data written before.
    PA_SEEK_RELATIVE = 0,
};

// Which changes the server reports to a subscriber.
enum pa_subscription_mask_t : int {
    // Bits to be combined with | for pa_context_subscribe. These values differ from the facility
    // numbers an event carries, so an event must not be tested against them directly.
    PA_SUBSCRIPTION_MASK_SINK = 0x0001,
    PA_SUBSCRIPTION_MASK_SOURCE = 0x0002,
    PA_SUBSCRIPTION_MASK_SINK_INPUT = 0x0004,
    PA_SUBSCRIPTION_MASK_SERVER = 0x0080,
};

// A reported change: the kind of object (facility) and what happened to it (type).
enum pa_subscription_event_type_t : int {
    // SINK and NEW are both zero, so neither can be found with a plain & test. Mask first, then
    // compare: event 0x0012 gives 0x0012 & 0x000F = 2, a sink input, and 0x0012 & 0x0030 = 0x0010,
    // a change.
    PA_SUBSCRIPTION_EVENT_SINK = 0x0000,
    PA_SUBSCRIPTION_EVENT_SOURCE = 0x0001,
    PA_SUBSCRIPTION_EVENT_SINK_INPUT = 0x0002,
    PA_SUBSCRIPTION_EVENT_SERVER = 0x0007,
    PA_SUBSCRIPTION_EVENT_FACILITY_MASK = 0x000F,
    PA_SUBSCRIPTION_EVENT_NEW = 0x0000,
    PA_SUBSCRIPTION_EVENT_CHANGE = 0x0010,
    PA_SUBSCRIPTION_EVENT_REMOVE = 0x0020,
    // The type is a two-bit number and not a set of flags; an event has one type, so compare the
    // masked value for equality.
    PA_SUBSCRIPTION_EVENT_TYPE_MASK = 0x0030,
};

// The mask bit of each kind of event is the one at its facility's number.
static_assert(PA_SUBSCRIPTION_MASK_SINK == 1 << PA_SUBSCRIPTION_EVENT_SINK);
static_assert(PA_SUBSCRIPTION_MASK_SOURCE == 1 << PA_SUBSCRIPTION_EVENT_SOURCE);
static_assert(PA_SUBSCRIPTION_MASK_SINK_INPUT == 1 << PA_SUBSCRIPTION_EVENT_SINK_INPUT);
// For example, facility 7 gives 1 << 7 = 0x0080.
static_assert(PA_SUBSCRIPTION_MASK_SERVER == 1 << PA_SUBSCRIPTION_EVENT_SERVER);

// The leading members of the library's answers, up to the last one the backend reads.
// The library allocates these; they are only ever read through its pointers.
struct pa_server_info {
    // The members above the ones in use are kept because they fix the offsets. As the library's
    // struct may be longer, sizeof, copies and arrays of this type do not match its objects. The
    // strings belong to the library and last for the callback, so text needed later must be copied
    // there.
    const char* user_name;
    const char* host_name;
    const char* server_version;
    const char* server_name;
    pa_sample_spec sample_spec;
    // A name to look the sink up by, not an index; it can be null when the server has no default.
    const char* default_sink_name;
    const char* default_source_name;
};

struct pa_sink_info {
    const char* name;
    std::uint32_t index;
    const char* description;
    pa_sample_spec sample_spec;
    pa_channel_map channel_map;
    std::uint32_t owner_module;
    pa_cvolume volume;
    int mute;
    // Index of the source that carries what this sink plays. Recording from it is how a sink's
    // output is captured.
    std::uint32_t monitor_source;
    const char* monitor_source_name;
};

struct pa_source_info {
    const char* name;
    std::uint32_t index;
    const char* description;
    pa_sample_spec sample_spec;
    pa_channel_map channel_map;
    std::uint32_t owner_module;
    pa_cvolume volume;
    int mute;
    // The reverse link of monitor_source: the sink whose output this source carries, or
    // PA_INVALID_INDEX for a source that is no monitor, such as a microphone.
    std::uint32_t monitor_of_sink;
};

// A stream that plays into a sink.
struct pa_sink_input_info {
    // This index is what pa_stream_set_monitor_stream takes to record this one stream instead of
    // the sink's whole mix.
    std::uint32_t index;
    const char* name;
    std::uint32_t owner_module;
    // Index for pa_context_get_client_info, which leads to the properties of the program that
    // plays. It is PA_INVALID_INDEX when the stream belongs to no client, as with one made by a
    // server module.
    std::uint32_t client;
    std::uint32_t sink;
    pa_sample_spec sample_spec;
    pa_channel_map channel_map;
    pa_cvolume volume;
    pa_usec_t buffer_usec;
    pa_usec_t sink_usec;
    const char* resample_method;
    const char* driver;
    int mute;
    pa_proplist* proplist;
};

// A connection to the server (a program, or one of a program's connections).
struct pa_client_info {
    std::uint32_t index;
    const char* name;
    std::uint32_t owner_module;
    const char* driver;
    // Read with pa_proplist_gets, which gives null for a key that is absent or not text. The list
    // lives as long as the record, so values to be kept must be copied inside the callback.
    pa_proplist* proplist;
};

// The main loop's table of operations, up to the one the backend calls. The members
// before it are pointers the backend never calls.
struct pa_mainloop_api {
    // The seven pointers ahead of time_free put it at its offset in the library's table, 7 * 8 =
    // 56 bytes on a 64-bit system. Removing or reordering one would make the call jump through
    // another entry.
    void* userdata;
    void* io_new;
    void* io_enable;
    void* io_free;
    void* io_set_destroy;
    void* time_new;
    void* time_restart;
    // Timers are created by pa_context_rttime_new but freed through this entry, reached from
    // pa_mainloop_get_api.
    void (*time_free)(pa_time_event* event);
};

using pa_context_success_cb_t = void (*)(pa_context* context, int success, void* userdata);
using pa_context_subscribe_cb_t = void (*)(pa_context* context, pa_subscription_event_type_t event,
                                           std::uint32_t index, void* userdata);
using pa_stream_notify_cb_t = void (*)(pa_stream* stream, void* userdata);
using pa_stream_request_cb_t = void (*)(pa_stream* stream, size_t nbytes, void* userdata);
using pa_stream_success_cb_t = void (*)(pa_stream* stream, int success, void* userdata);
using pa_server_info_cb_t = void (*)(pa_context* context, const pa_server_info* info, void* userdata);
using pa_sink_info_cb_t = void (*)(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
using pa_sink_input_info_cb_t = void (*)(pa_context* context, const pa_sink_input_info* info, int eol,
                                          void* userdata);
using pa_client_info_cb_t = void (*)(pa_context* context, const pa_client_info* info, int eol, void* userdata);
using pa_source_info_cb_t = void (*)(pa_context* context, const pa_source_info* info, int eol, void* userdata);
using pa_time_event_cb_t = void (*)(pa_mainloop_api* api, pa_time_event* event, const struct timeval* at,
                                    void* userdata);
using pa_free_cb_t = void (*)(void* pointer);

// Every library function the backend calls, one per line.
#define KELVANE_PULSE_FUNCTIONS(X)                                                                                   \
    X(pa_mainloop*, pa_mainloop_new, (void), ())                                                                      \
    X(void, pa_mainloop_free, (pa_mainloop * m), (m))                                                                 \
    X(pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * m), (m))                                                  \
    X(int, pa_mainloop_iterate, (pa_mainloop * m, int block, int* retval), (m, block, retval))                        \
    X(void, pa_mainloop_wakeup, (pa_mainloop * m), (m))                                                               \
    X(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name))                           \
    X(void, pa_context_unref, (pa_context * c), (c))                                                                 \
    X(int, pa_context_connect, (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api), \
      (c, server, flags, api))                                                                                       \
    X(void, pa_context_disconnect, (pa_context * c), (c))                                                            \
    X(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))                                          \
    X(pa_operation*, pa_context_get_server_info, (pa_context * c, pa_server_info_cb_t cb, void* userdata),           \
      (c, cb, userdata))                                                                                             \
    X(pa_operation*, pa_context_get_sink_info_by_name,                                                               \
      (pa_context * c, const char* name, pa_sink_info_cb_t cb, void* userdata), (c, name, cb, userdata))             \
    X(pa_operation*, pa_context_get_sink_info_list, (pa_context * c, pa_sink_info_cb_t cb, void* userdata),          \
      (c, cb, userdata))                                                                                             \
    X(pa_operation*, pa_context_get_source_info_by_name,                                                             \
      (pa_context * c, const char* name, pa_source_info_cb_t cb, void* userdata), (c, name, cb, userdata))           \
    X(pa_operation*, pa_context_get_source_info_list, (pa_context * c, pa_source_info_cb_t cb, void* userdata),      \
      (c, cb, userdata))                                                                                             \
    X(void, pa_context_set_subscribe_callback, (pa_context * c, pa_context_subscribe_cb_t cb, void* userdata),        \
      (c, cb, userdata))                                                                                              \
    X(pa_operation*, pa_context_subscribe,                                                                            \
      (pa_context * c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata), (c, m, cb, userdata))   \
    X(pa_operation*, pa_context_get_source_info_by_index,                                                             \
      (pa_context * c, std::uint32_t idx, pa_source_info_cb_t cb, void* userdata), (c, idx, cb, userdata))            \
    X(pa_operation*, pa_context_get_sink_info_by_index,                                                              \
      (pa_context * c, std::uint32_t idx, pa_sink_info_cb_t cb, void* userdata), (c, idx, cb, userdata))             \
    X(pa_operation*, pa_context_get_sink_input_info,                                                                 \
      (pa_context * c, std::uint32_t idx, pa_sink_input_info_cb_t cb, void* userdata), (c, idx, cb, userdata))       \
    X(pa_operation*, pa_context_get_sink_input_info_list, (pa_context * c, pa_sink_input_info_cb_t cb, void* userdata), \
      (c, cb, userdata))                                                                                             \
    X(pa_operation*, pa_context_get_client_info,                                                                     \
      (pa_context * c, std::uint32_t idx, pa_client_info_cb_t cb, void* userdata), (c, idx, cb, userdata))           \
    X(const char*, pa_proplist_gets, (const pa_proplist* p, const char* key), (p, key))                              \
    X(pa_time_event*, pa_context_rttime_new,                                                                         \
      (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata))         \
    X(void, pa_context_rttime_restart, (const pa_context* c, pa_time_event* e, pa_usec_t usec), (c, e, usec))       \
    X(void, pa_operation_unref, (pa_operation * o), (o))                                                             \
    X(void, pa_operation_cancel, (pa_operation * o), (o))                                                            \
    X(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))                                    \
    X(pa_stream*, pa_stream_new,                                                                                     \
      (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map), (c, name, ss, map))   \
    X(void, pa_stream_unref, (pa_stream * s), (s))                                                                   \
    X(int, pa_stream_connect_record,                                                                                 \
      (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags), (s, dev, attr, flags))  \
    X(int, pa_stream_connect_playback,                                                                               \
      (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags,                          \
       const pa_cvolume* volume, pa_stream* sync_stream),                                                            \
      (s, dev, attr, flags, volume, sync_stream))                                                                    \
    X(int, pa_stream_disconnect, (pa_stream * s), (s))                                                               \
    X(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s))                                             \
    X(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata))\
    X(void, pa_stream_set_read_callback, (pa_stream * s, pa_stream_request_cb_t cb, void* userdata), (s, cb, userdata))\
    X(int, pa_stream_set_monitor_stream, (pa_stream * s, std::uint32_t sink_input_idx), (s, sink_input_idx))         \
    X(std::uint32_t, pa_stream_get_device_index, (const pa_stream* s), (s))                                           \
    X(pa_operation*, pa_stream_cork, (pa_stream * s, int b, pa_stream_success_cb_t cb, void* userdata),             \
      (s, b, cb, userdata))                                                                                          \
    X(int, pa_stream_peek, (pa_stream * s, const void** data, size_t* nbytes), (s, data, nbytes))                    \
    X(int, pa_stream_drop, (pa_stream * s), (s))                                                                     \
    X(size_t, pa_stream_readable_size, (const pa_stream* s), (s))                                                    \
    X(const pa_timing_info*, pa_stream_get_timing_info, (pa_stream * s), (s))                                          \
    X(int, pa_stream_get_latency, (pa_stream * s, pa_usec_t* r_usec, int* negative), (s, r_usec, negative))         \
    X(int, pa_stream_write,                                                                                          \
      (pa_stream * s, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek),   \
      (s, data, nbytes, free_cb, offset, seek))                                                                      \
    X(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec))                                               \
    X(size_t, pa_frame_size, (const pa_sample_spec* spec), (spec))                                                   \
    X(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec))                                \
    X(pa_channel_map*, pa_channel_map_init_extend, (pa_channel_map * m, unsigned channels, pa_channel_map_def_t def), \
      (m, channels, def))                                                                                            \
    X(pa_usec_t, pa_rtclock_now, (void), ())

// One pointer per function, filled by load_libpulse().
struct LibpulseFunctions {
// Turns each line of the table into a member; the last one becomes pa_usec_t
// (*pa_rtclock_now)(void) = nullptr. The arguments column is unused here but must be accepted,
// since both expansions share one table.
#define KELVANE_PULSE_POINTER(result, name, parameters, arguments) result(*name) parameters = nullptr;
    KELVANE_PULSE_FUNCTIONS(KELVANE_PULSE_POINTER)
#undef KELVANE_PULSE_POINTER
};

// One table for the whole program, so a single successful load serves every file that includes
// this header.
extern LibpulseFunctions libpulse_functions;

// Loads libpulse.so.0 and resolves every function, once per process; true when all of
// them were found. Until it has returned true no function below may be called.
bool load_libpulse();

// Builds a function of the same name and type that calls through the pointer. The arguments column
// must repeat the parameter names in order, since it is pasted in as the call's argument list. The
// forwarder makes no null check: calling before a successful load goes through a null pointer.
#define KELVANE_PULSE_FORWARD(result, name, parameters, arguments) \
    inline result name parameters { return libpulse_functions.name arguments; }
// The functions are inline so that several files can include the header without duplicate
// definitions. A new library function needs just one new line in the table to gain both pointer
// and forwarder.
KELVANE_PULSE_FUNCTIONS(KELVANE_PULSE_FORWARD)
#undef KELVANE_PULSE_FORWARD

}  // namespace kelvane::platform::pulse
