// Holds the backend's own declarations of libpulse (pulse_api.h) to the installed
// library: its headers for every function's type, the layout of each structure member
// the backend reads or fills and every constant it passes; the library itself for the
// functions that load_libpulse() resolves at run time.
//
// Our declarations come first: the library's headers define some of the same names
// as macros, so our constants are taken before those are included.
#include "pulse/pulse_api.h"

#include <cstddef>
#include <type_traits>

namespace ours = kelvane::platform::pulse;

// Once the library's headers are in, its macro would replace the name after `ours::` with a bare
// value, and the line would no longer compile. These four copies keep our values under names that
// no macro touches; they are compared at the end of the constant checks.
constexpr auto our_channels_max = ours::PA_CHANNELS_MAX;
constexpr auto our_usec_per_msec = ours::PA_USEC_PER_MSEC;
constexpr auto our_usec_per_sec = ours::PA_USEC_PER_SEC;
constexpr auto our_invalid_index = ours::PA_INVALID_INDEX;

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

// Every function has exactly the library's type (result, parameters, constness).
#define KELVANE_CHECK_SIGNATURE(result, name, parameters, arguments) \
    static_assert(std::is_same_v<decltype(&::name), result(*) parameters>, #name " differs from the library's");
// Expands to one assertion for each function in the list. `parameters` brings its own parentheses,
// so `result(*) parameters` spells a complete function pointer type; `arguments` is not needed
// here. A function added to the list is checked without further work, here and in the address test
// below.
KELVANE_PULSE_FUNCTIONS(KELVANE_CHECK_SIGNATURE)
#undef KELVANE_CHECK_SIGNATURE

#define KELVANE_SAME_LAYOUT(type)                                                        \
    static_assert(sizeof(ours::type) == sizeof(::type), #type ": size differs");         \
    static_assert(alignof(ours::type) == alignof(::type), #type ": alignment differs");
#define KELVANE_SAME_MEMBER(type, member)                                                        \
    static_assert(offsetof(ours::type, member) == offsetof(::type, member), #type "::" #member); \
    static_assert(sizeof(ours::type::member) == sizeof(::type::member), #type "::" #member " size");

// Structures the backend creates or copies whole.
KELVANE_SAME_LAYOUT(pa_sample_spec)
KELVANE_SAME_MEMBER(pa_sample_spec, format)
KELVANE_SAME_MEMBER(pa_sample_spec, rate)
KELVANE_SAME_MEMBER(pa_sample_spec, channels)
KELVANE_SAME_LAYOUT(pa_channel_map)
KELVANE_SAME_MEMBER(pa_channel_map, channels)
KELVANE_SAME_MEMBER(pa_channel_map, map)
KELVANE_SAME_LAYOUT(pa_cvolume)
KELVANE_SAME_LAYOUT(pa_buffer_attr)
KELVANE_SAME_MEMBER(pa_buffer_attr, maxlength)
KELVANE_SAME_MEMBER(pa_buffer_attr, tlength)
KELVANE_SAME_MEMBER(pa_buffer_attr, prebuf)
KELVANE_SAME_MEMBER(pa_buffer_attr, minreq)
KELVANE_SAME_MEMBER(pa_buffer_attr, fragsize)

// Structures the library hands over, declared up to the last member the backend reads.
KELVANE_SAME_MEMBER(pa_timing_info, sink_usec)
KELVANE_SAME_MEMBER(pa_timing_info, source_usec)
KELVANE_SAME_MEMBER(pa_server_info, server_name)
KELVANE_SAME_MEMBER(pa_server_info, sample_spec)
KELVANE_SAME_MEMBER(pa_server_info, default_sink_name)
KELVANE_SAME_MEMBER(pa_server_info, default_source_name)
KELVANE_SAME_MEMBER(pa_sink_info, name)
KELVANE_SAME_MEMBER(pa_sink_info, index)
KELVANE_SAME_MEMBER(pa_sink_info, description)
KELVANE_SAME_MEMBER(pa_sink_info, sample_spec)
KELVANE_SAME_MEMBER(pa_sink_info, channel_map)
KELVANE_SAME_MEMBER(pa_sink_info, volume)
KELVANE_SAME_MEMBER(pa_sink_info, monitor_source_name)
KELVANE_SAME_MEMBER(pa_source_info, name)
KELVANE_SAME_MEMBER(pa_source_info, index)
KELVANE_SAME_MEMBER(pa_source_info, description)
KELVANE_SAME_MEMBER(pa_source_info, sample_spec)
KELVANE_SAME_MEMBER(pa_source_info, channel_map)
KELVANE_SAME_MEMBER(pa_source_info, monitor_of_sink)
KELVANE_SAME_MEMBER(pa_sink_input_info, index)
KELVANE_SAME_MEMBER(pa_sink_input_info, client)
KELVANE_SAME_MEMBER(pa_sink_input_info, sink)
KELVANE_SAME_MEMBER(pa_sink_input_info, proplist)
KELVANE_SAME_MEMBER(pa_client_info, index)
KELVANE_SAME_MEMBER(pa_client_info, proplist)
KELVANE_SAME_MEMBER(pa_mainloop_api, time_free)
static_assert(std::is_same_v<decltype(ours::pa_mainloop_api::time_free),
                             void (*)(ours::pa_time_event*)>);
// The check is made once per declaration because each names its own pa_time_event, and the two
// pointer types could not be compared directly. Together the assertions show that both members
// take a single pointer to the event and return nothing.
static_assert(std::is_same_v<decltype(::pa_mainloop_api::time_free), void (*)(::pa_time_event*)>);

#undef KELVANE_SAME_LAYOUT
#undef KELVANE_SAME_MEMBER

// The enumerations are passed and compared as the library's values.
static_assert(sizeof(ours::pa_sample_format_t) == sizeof(::pa_sample_format_t));
// Size matters as well as value: these types are function parameters, results or structure
// members, and an enumeration of another width would change how they are passed or shift what
// follows them. The values themselves are compared one by one below.
static_assert(sizeof(ours::pa_context_state_t) == sizeof(::pa_context_state_t));
static_assert(sizeof(ours::pa_stream_state_t) == sizeof(::pa_stream_state_t));
static_assert(sizeof(ours::pa_stream_flags_t) == sizeof(::pa_stream_flags_t));
static_assert(sizeof(ours::pa_operation_state_t) == sizeof(::pa_operation_state_t));
static_assert(sizeof(ours::pa_context_flags_t) == sizeof(::pa_context_flags_t));
static_assert(sizeof(ours::pa_seek_mode_t) == sizeof(::pa_seek_mode_t));
static_assert(sizeof(ours::pa_channel_map_def_t) == sizeof(::pa_channel_map_def_t));
static_assert(sizeof(ours::pa_channel_position_t) == sizeof(::pa_channel_position_t));
static_assert(sizeof(ours::pa_subscription_mask_t) == sizeof(::pa_subscription_mask_t));
static_assert(sizeof(ours::pa_subscription_event_type_t) == sizeof(::pa_subscription_event_type_t));

// The two sides belong to unrelated enumerations, so both are widened to long long before the
// comparison, which is wide enough for flags that use the top bit of 32. This works only for names
// that still mean an enumerator after `ours::`; a constant that the library defines as a macro
// with a literal value needs a copy taken before the include, like the four at the top. The name
// itself is the message when a check fails.
#define KELVANE_SAME_VALUE(name) static_assert(static_cast<long long>(ours::name) == static_cast<long long>(::name), #name);
KELVANE_SAME_VALUE(PA_SAMPLE_S16LE)
KELVANE_SAME_VALUE(PA_SAMPLE_FLOAT32LE)
KELVANE_SAME_VALUE(PA_SAMPLE_S32LE)
KELVANE_SAME_VALUE(PA_CHANNEL_MAP_WAVEEX)
KELVANE_SAME_VALUE(PA_CONTEXT_UNCONNECTED)
KELVANE_SAME_VALUE(PA_CONTEXT_CONNECTING)
KELVANE_SAME_VALUE(PA_CONTEXT_AUTHORIZING)
KELVANE_SAME_VALUE(PA_CONTEXT_SETTING_NAME)
KELVANE_SAME_VALUE(PA_CONTEXT_READY)
KELVANE_SAME_VALUE(PA_CONTEXT_FAILED)
KELVANE_SAME_VALUE(PA_CONTEXT_TERMINATED)
KELVANE_SAME_VALUE(PA_CONTEXT_NOAUTOSPAWN)
KELVANE_SAME_VALUE(PA_STREAM_UNCONNECTED)
KELVANE_SAME_VALUE(PA_STREAM_CREATING)
KELVANE_SAME_VALUE(PA_STREAM_READY)
KELVANE_SAME_VALUE(PA_STREAM_FAILED)
KELVANE_SAME_VALUE(PA_STREAM_TERMINATED)
KELVANE_SAME_VALUE(PA_STREAM_START_CORKED)
KELVANE_SAME_VALUE(PA_STREAM_INTERPOLATE_TIMING)
KELVANE_SAME_VALUE(PA_STREAM_AUTO_TIMING_UPDATE)
KELVANE_SAME_VALUE(PA_STREAM_DONT_MOVE)
KELVANE_SAME_VALUE(PA_STREAM_ADJUST_LATENCY)
KELVANE_SAME_VALUE(PA_OPERATION_RUNNING)
KELVANE_SAME_VALUE(PA_OPERATION_DONE)
KELVANE_SAME_VALUE(PA_OPERATION_CANCELLED)
KELVANE_SAME_VALUE(PA_SEEK_RELATIVE)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_MASK_SINK)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_MASK_SOURCE)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_MASK_SERVER)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_MASK_SINK_INPUT)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_SINK)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_SOURCE)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_SINK_INPUT)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_SERVER)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_FACILITY_MASK)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_NEW)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_CHANGE)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_REMOVE)
KELVANE_SAME_VALUE(PA_SUBSCRIPTION_EVENT_TYPE_MASK)
#undef KELVANE_SAME_VALUE
static_assert(our_channels_max == PA_CHANNELS_MAX);
// From the include on, the unqualified name on the right is the library's macro, while the left
// side still holds the value from our header. A difference here would make every conversion
// between milliseconds and the library's microseconds wrong.
static_assert(our_usec_per_msec == PA_USEC_PER_MSEC);
static_assert(our_usec_per_sec == PA_USEC_PER_SEC);
// The library uses this value to say that there is no such object, so a different one on our side
// would let a missing index pass for a real one.
static_assert(our_invalid_index == PA_INVALID_INDEX);

namespace {

// The backend has its own versions of these two helpers, which no signature or layout check
// covers, so they are run against the library's for each state. For example, both must call
// PA_CONTEXT_READY good and PA_CONTEXT_FAILED not good.
TEST(PulseApiTest, StateClassificationMatchesTheLibrary) {
    // The loop counts in int because an enumeration has no increment, and it relies on the states
    // being numbered without gaps from the first to the last. The bounds come from the library,
    // whose values ours were asserted to match above.
    for (int state = ::PA_CONTEXT_UNCONNECTED; state <= ::PA_CONTEXT_TERMINATED; ++state) {
        // The library's helper returns an int in which any value but zero means good; the cast to
        // bool keeps the comparison to yes or no.
        EXPECT_EQ(ours::PA_CONTEXT_IS_GOOD(static_cast<ours::pa_context_state_t>(state)),
                  static_cast<bool>(::PA_CONTEXT_IS_GOOD(static_cast<::pa_context_state_t>(state))))
            << "context state " << state;
    }
    // The same comparison for streams, whose states are a separate enumeration: creating and ready
    // are good; unconnected, failed and terminated are not.
    for (int state = ::PA_STREAM_UNCONNECTED; state <= ::PA_STREAM_TERMINATED; ++state) {
        EXPECT_EQ(ours::PA_STREAM_IS_GOOD(static_cast<ours::pa_stream_state_t>(state)),
                  static_cast<bool>(::PA_STREAM_IS_GOOD(static_cast<::pa_stream_state_t>(state))))
            << "stream state " << state;
    }
}

// This program also links the library the usual way, so the run-time lookup must land
// on the very functions the linker bound.
TEST(PulseApiTest, RunTimeLoadingResolvesTheLinkedFunctions) {
    // The table `libpulse_functions` is compared only after loading has succeeded. ASSERT ends the
    // test otherwise, since its entries would then say nothing about the lookup.
    ASSERT_TRUE(ours::load_libpulse());
// Both pointers are cast to void* so that they compare as plain addresses and gtest can print
// them; the function's name is added to tell which entry differs.
#define KELVANE_SAME_ADDRESS(result, name, parameters, arguments) \
    EXPECT_EQ(reinterpret_cast<void*>(ours::libpulse_functions.name), reinterpret_cast<void*>(&::name)) << #name;
    // Equal addresses show that each entry was looked up under its own name and in the same loaded
    // copy of the library. An entry filled from a neighbour's symbol could have a matching type
    // and pass every compile-time check, but it would fail here.
    KELVANE_PULSE_FUNCTIONS(KELVANE_SAME_ADDRESS)
#undef KELVANE_SAME_ADDRESS
}

}  // namespace
