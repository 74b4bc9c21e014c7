// Recording a chosen output, an input or one application against the fake backend:
// where each source is opened, how its client is initialized, the per-application
// activation (its parameters, a completion on either thread, its failures), and that
// every reference is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio_recorder_impl.h"
#include "platform_probes.h"
#include "recorder_seam.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using fake::Completion;
using fake::FakeRecordingTest;
using fake::Op;
using fake::packet_of;
using fake::start_error;
using Names = std::vector<std::string>;

// No such process needs to exist, because the fake answers the activation. The value only has to
// turn up unchanged in the activation parameters.
constexpr std::uint32_t application_process = 4242;
// Event-driven capture needs an event handle set on the client before it starts. The automatic
// conversion lets the recorder ask for a float format of its own choosing, whatever the system
// mixes in.
constexpr DWORD application_flags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
// Cast because these values do not fit the signed HRESULT as positive numbers: with the top bit
// set they become negative, which is what marks a failure.
constexpr auto file_not_found = static_cast<HRESULT>(0x80070002u);
constexpr auto access_denied = static_cast<HRESULT>(0x80070005u);

// An empty device id selects the default device of the given kind. The process id matters only for
// an application source.
CaptureSource source_of(CaptureSource::Kind kind, std::string device_id = "", std::uint32_t process_id = 0) {
    CaptureSource source;
    source.kind = kind;
    source.device_id = std::move(device_id);
    source.process_id = process_id;
    return source;
}

CaptureSource application_source() {
    return source_of(CaptureSource::Kind::application, "", application_process);
}

// The calls of a start without the polling and without the releases (whose order
// among threads is not the engine's: the fake's completion thread gives its
// references back whenever it ends).
Names opening_calls(const fake::FakeAudio& fake) {
    // Polling calls are left out because their number depends on timing, which would make an exact
    // comparison of the list unstable.
    Names calls = fake.calls_except_polling();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& call) {
                                   // The suffix has 8 characters, and the length test keeps size()
                                   // - 8 from wrapping below zero on shorter names. Only a final
                                   // .Release matches, so render_client.ReleaseBuffer stays in the
                                   // list.
                                   return call.size() > 8 && call.compare(call.size() - 8, 8, ".Release") == 0;
                               }),
                calls.end());
    return calls;
}

// Three little-endian 32-bit values, 12 bytes in all, in the order of the system's activation
// parameters: the activation type, the target process and the loopback mode.
std::vector<std::uint8_t> blob_of(std::uint32_t type, std::uint32_t process, std::uint32_t mode) {
    return test_io::le_bytes(std::vector<std::uint32_t>{type, process, mode});
}

// Every fake object was given back exactly once; waits for the fake's completion
// threads first.
void expect_everything_released(fake::FakeAudio& fake) {
    fake.join_completion_threads();
    // Leaks and double releases are checked apart, since one of each would cancel out in a plain
    // count.
    EXPECT_EQ(fake.alive(), Names{});
    EXPECT_EQ(fake.over_releases(), 0);
}

// ---- One application ------------------------------------------------------------------

class ApplicationCapture : public FakeRecordingTest, public ::testing::WithParamInterface<Completion> {};

TEST_P(ApplicationCapture, ActivatesTheProcessTreeAndRecordsFloatsAtTheOutputsRateAndChannels) {
    // Differs from the recorder's 48000 Hz stereo in rate and channels, and from float in sample
    // type. The test can then tell that rate and channels come from the output while the sample
    // type does not.
    fake_.set_mix_format(fake::format_block(WAVE_FORMAT_PCM, 6, 44100, 16));
    fake_.script_activation({GetParam(), S_OK});
    // A baseline for memory such as the block GetMixFormat hands out, which its caller has to
    // free. It is compared again once the recorder is gone.
    const long blocks_before = probe::task_memory_blocks_outstanding();
    std::mutex delivered_mutex;
    std::vector<float> delivered;
    int delivered_channels = 0;
    double delivered_rate = 0;
    {
        // Lives in an inner block so that its destructor has run before memory and references are
        // counted.
        AudioRecorder recorder(path("app.wav"), 48000, 2, application_source());
        recorder.start([&](const float* samples, std::size_t count, int channels, double rate) {
            // The callback runs on the capture thread, so these locals are guarded here and again
            // where the test reads them.
            std::lock_guard<std::mutex> lock(delivered_mutex);
            delivered.insert(delivered.end(), samples, samples + count);
            delivered_channels = channels;
            delivered_rate = rate;
        });
        ASSERT_TRUE(recorder.is_recording());

        auto activations = fake_.activation_calls();
        ASSERT_EQ(activations.size(), 1u);
        const fake::ActivationCall& activation = activations[0];
        EXPECT_EQ(activation.device_path, u"VAD\\Process_Loopback");
        EXPECT_TRUE(IsEqualGUID(activation.iid, interface_id<IAudioClient>()));
        EXPECT_EQ(activation.value_type, VT_BLOB);
        // Process loopback (1), the process, its whole tree (0).
        EXPECT_EQ(activation.blob, blob_of(1, application_process, 0));
        // The completion may arrive on a thread other than the caller's, so the system requires a
        // handler that can be called from any apartment.
        EXPECT_TRUE(activation.handler_is_agile);
        // Both orders must work: a handler that runs before the activation call has returned, and
        // one that runs later on another thread while start() waits.
        if (GetParam() == Completion::before_return) {
            EXPECT_TRUE(activation.completed_before_return);
            EXPECT_EQ(activation.completing_thread, activation.calling_thread);
        } else {
            EXPECT_FALSE(activation.completed_before_return);
            EXPECT_NE(activation.completing_thread, activation.calling_thread);
            // A default thread id belongs to no thread, so this rules out a completion that was
            // never recorded; the inequality above would hold for that too.
            EXPECT_NE(activation.completing_thread, std::thread::id());
        }

        // The output's client is only asked for its format; the activated one is never
        // asked for a mix format, and plays no silence.
        EXPECT_EQ(opening_calls(fake_),
                  (Names{"CoCreateInstance", "enumerator.GetDefaultAudioEndpoint", "device.Activate",
                         "audio_client_1.GetMixFormat", "ActivateAudioInterface", "activation_1.GetActivateResult",
                         "audio_client_2.Initialize", "audio_client_2.SetEventHandle", "audio_client_2.GetBufferSize",
                         "audio_client_2.GetService", "audio_client_2.Start"}));
        auto initialize = fake_.initialize_calls();
        // Exactly one Initialize: neither the output's own client nor a stream of silence is
        // initialized.
        ASSERT_EQ(initialize.size(), 1u);
        EXPECT_EQ(initialize[0].client, "audio_client_2");
        EXPECT_EQ(initialize[0].share_mode, AUDCLNT_SHAREMODE_SHARED);
        EXPECT_EQ(initialize[0].stream_flags, application_flags);
        // In 100-nanosecond units, so the buffer requested is one second long.
        EXPECT_EQ(initialize[0].buffer_duration, platform::reference_time_per_second);
        EXPECT_EQ(initialize[0].periodicity, 0);
        EXPECT_TRUE(initialize[0].session_guid_null);
        const WAVEFORMATEX& format = initialize[0].format;
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
        EXPECT_EQ(format.nChannels, 6);
        EXPECT_EQ(format.nSamplesPerSec, 44100u);
        EXPECT_EQ(format.wBitsPerSample, 32);
        // Six channels of 4 bytes make 24 bytes a frame, and 44100 frames a second make 1058400
        // bytes a second. These fields must agree with each other or a real client would refuse
        // the format.
        EXPECT_EQ(format.nBlockAlign, 24);
        EXPECT_EQ(format.nAvgBytesPerSec, 44100u * 24);
        // No bytes follow the structure: this is a plain float format and not an extensible one.
        EXPECT_EQ(format.cbSize, 0);
        auto events = fake_.event_handles();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0], nullptr);

        // One frame of six distinct samples. The 1.5f must reach the callback unclamped, as
        // clamping belongs to the 16-bit file.
        const std::vector<float> frame = {0.5f, -0.25f, 1.5f, 0.0f, -1.0f, 0.125f};
        fake_.queue_packet(packet_of(frame, 1));
        ASSERT_TRUE(fake_.wait_until_drained(5000));
        recorder.stop();
        std::lock_guard<std::mutex> lock(delivered_mutex);
        EXPECT_EQ(delivered, frame);
        EXPECT_EQ(delivered_channels, 6);
        EXPECT_EQ(delivered_rate, 44100.0);
    }
    EXPECT_EQ(probe::task_memory_blocks_outstanding(), blocks_before);
    expect_everything_released(fake_);
    auto file = test_io::read_bytes(path("app.wav"));
    // The 44-byte header plus one frame of six 16-bit samples, 56 bytes in all.
    ASSERT_EQ(file.size(), 44u + 6 * 2);
    // Bytes 22 and 24 of a WAV header hold the channel count and the sample rate; both must be the
    // output's and not those given to the constructor.
    EXPECT_EQ(test_io::le16_at(file, 22), 6u);
    EXPECT_EQ(test_io::le32_at(file, 24), 44100u);
}

INSTANTIATE_TEST_SUITE_P(CompletedOn, ApplicationCapture,
                         ::testing::Values(Completion::before_return, Completion::from_another_thread),
                         [](const ::testing::TestParamInfo<Completion>& info) {
                             // The parameter is an enum value without a name of its own, so the
                             // readable part of the test's name is chosen here.
                             return info.param == Completion::before_return ? "the_calling_thread_before_returning"
                                                                            : "another_thread_later";
                         });

struct ApplicationFailure {
    const char* name;
    // Applied to the fake before the first start to set up one failure, either in a call or in the
    // activation's outcome.
    std::function<void(fake::FakeAudio&)> script;
    // The whole text of the error, compared exactly.
    std::string message;
};

class ApplicationFailures : public FakeRecordingTest, public ::testing::WithParamInterface<ApplicationFailure> {
protected:
    // The timeout outlives the fixture, so it is put back here or later tests would run with 100
    // ms. set_activation_timeout returns the value it replaces, which is how the member below both
    // shortens the wait and remembers the old one.
    void TearDown() override {
        set_activation_timeout(previous_timeout_);
        FakeRecordingTest::TearDown();
    }

    // An activation that never completes is given up after this, not 10 s.
    std::chrono::milliseconds previous_timeout_ = set_activation_timeout(std::chrono::milliseconds(100));
};

// Starts the same recorder twice, first with one step failing and then with everything working, so
// state left behind by the failed start would show in the second.
TEST_P(ApplicationFailures, FailStartWithTheirMessageAndTheNextStartRecovers) {
    GetParam().script(fake_);
    const long blocks_before = probe::task_memory_blocks_outstanding();
    {
        AudioRecorder recorder(path("app.wav"), 48000, 2, application_source());
        EXPECT_EQ(start_error(recorder), GetParam().message);
        EXPECT_FALSE(recorder.is_recording());

        // Undoes every failure the table can script, whichever case is running. A new case that
        // fails another operation needs a matching reset here, or the second start will fail too.
        fake_.script_activation({});
        fake_.fail(Op::ActivateAudioInterface, 0, S_OK);
        fake_.fail(Op::GetActivateResult, 0, S_OK);
        fake_.fail(Op::Initialize, 0, S_OK);
        fake_.fail(Op::SetEventHandle, 0, S_OK);
        fake_.fail(Op::GetMixFormat, 0, S_OK);
        recorder.start();
        EXPECT_TRUE(recorder.is_recording());
        recorder.stop();
    }
    // Covers both starts, so memory taken before the failing step must have been freed as well.
    EXPECT_EQ(probe::task_memory_blocks_outstanding(), blocks_before);
    expect_everything_released(fake_);
}

// Shared by three cases: the activation function is missing, it finds no device, or the operation
// itself ends with that same code. Other failures report their code in hexadecimal.
const std::string not_offered = "Failed to activate per-application capture: the system offers none";

INSTANTIATE_TEST_SUITE_P(
    EachStep, ApplicationFailures,
    ::testing::Values(
        ApplicationFailure{"no_activation_function",
                           [](fake::FakeAudio& fake) { fake.fail(Op::ActivateAudioInterface, 0, E_NOTIMPL); },
                           not_offered},
        ApplicationFailure{"no_process_loopback_device",
                           [](fake::FakeAudio& fake) { fake.fail(Op::ActivateAudioInterface, 0, file_not_found); },
                           not_offered},
        ApplicationFailure{"operation_finds_no_device",
                           [](fake::FakeAudio& fake) {
                               // The activation call itself succeeds here and the failure comes
                               // only in the operation's result, yet the message must be the same
                               // as when the call fails outright.
                               fake.script_activation({Completion::before_return, file_not_found});
                           },
                           not_offered},
        ApplicationFailure{"operation_refused_later",
                           [](fake::FakeAudio& fake) {
                               // Any code that does not mean the feature is absent is shown in the
                               // message, so access denied appears as 0x80070005.
                               fake.script_activation({Completion::from_another_thread, access_denied});
                           },
                           "Failed to activate per-application capture (0x80070005)"},
        ApplicationFailure{"operation_result_unreadable",
                           [](fake::FakeAudio& fake) { fake.fail(Op::GetActivateResult, 0); },
                           "Failed to activate per-application capture (0x80004005)"},
        ApplicationFailure{"never_completed",
                           [](fake::FakeAudio& fake) { fake.script_activation({Completion::never, S_OK}); },
                           "Failed to activate per-application capture: the system did not answer"},
        ApplicationFailure{"initialize",
                           [](fake::FakeAudio& fake) { fake.fail(Op::Initialize, 0, AUDCLNT_E_UNSUPPORTED_FORMAT); },
                           "Failed to initialize audio client (per-application capture)"},
        ApplicationFailure{"event_handle", [](fake::FakeAudio& fake) { fake.fail(Op::SetEventHandle, 0); },
                           "Failed to initialize audio client (per-application capture)"},
        ApplicationFailure{"output_format", [](fake::FakeAudio& fake) { fake.fail(Op::GetMixFormat, 0); },
                           "Failed to get mix format"}),
    [](const ::testing::TestParamInfo<ApplicationFailure>& info) { return info.param.name; });

// ---- A chosen output, an input, the default output --------------------------------------

const std::vector<std::uint8_t> output_a_format = fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
// Six channels of 16 bits make 12-byte frames against the 8 bytes of output_a_format, so using the
// wrong output's format would show.
const std::vector<std::uint8_t> output_b_format = fake::format_block(WAVE_FORMAT_PCM, 6, 44100, 16);
const std::vector<std::uint8_t> input_format = fake::format_block(WAVE_FORMAT_PCM, 1, 16000, 16);

// Two outputs and two inputs, with out-a and mic as the defaults. The cases that choose a device
// by id name out-b or line, so falling back to a default would change the recorded calls.
void script_devices(fake::FakeAudio& fake) {
    fake.set_endpoints({{u"out-a", u"Speakers", eRender, output_a_format},
                        {u"out-b", u"Headphones", eRender, output_b_format},
                        {u"mic", u"Microphone", eCapture, input_format},
                        {u"line", u"Line in", eCapture, output_a_format}},
                       u"out-a", u"mic");
}

struct OpenedSource {
    const char* name;
    bool scripted_devices;  // false: the fake's one default output, as the default recorder has it
    CaptureSource source;
    Names calls;  // of the start, without polling and releases
    // Loopback for an output, which is recorded from its render side, and 0 for an input, which is
    // captured directly.
    DWORD stream_flags;
    // Points at one of the format vectors above, which live as long as the program does.
    const std::vector<std::uint8_t>* format;
    // A loopback client gets no packets while nothing is playing, so for an output a second client
    // plays silence on the same device. An input needs none.
    bool plays_silence;
};

class OpenedSources : public FakeRecordingTest, public ::testing::WithParamInterface<OpenedSource> {};

// Checks the start through the fake's record of calls, then the arguments of the first Initialize,
// which belongs to the capturing client. A second Initialize, if there is one, is the silent
// stream's.
TEST_P(OpenedSources, AreInitializedInTheirModeWithTheirFormat) {
    const OpenedSource& expected = GetParam();
    if (expected.scripted_devices) script_devices(fake_);
    {
        AudioRecorder recorder(path("out.wav"), 48000, 2, expected.source);
        recorder.start();
        EXPECT_EQ(opening_calls(fake_), expected.calls);
        auto initialize = fake_.initialize_calls();
        ASSERT_EQ(initialize.size(), expected.plays_silence ? 2u : 1u);
        EXPECT_EQ(initialize[0].stream_flags, expected.stream_flags);
        EXPECT_EQ(initialize[0].share_mode, AUDCLNT_SHAREMODE_SHARED);
        EXPECT_EQ(initialize[0].buffer_duration, platform::reference_time_per_second);
        // Compares only the leading WAVEFORMATEX. The structure is packed, so no padding bytes can
        // upset the comparison.
        EXPECT_EQ(std::memcmp(&initialize[0].format, expected.format->data(), sizeof(WAVEFORMATEX)), 0);
        // Device sources are polled: no event handle is set, and the per-application activation is
        // not used.
        EXPECT_TRUE(fake_.event_handles().empty());
        EXPECT_TRUE(fake_.activation_calls().empty());
        if (expected.plays_silence) {
            // One buffer of silence in the device's own frame size.
            WAVEFORMATEX format;
            std::memcpy(&format, expected.format->data(), sizeof format);
            // The 48000 is the fake's buffer length in frames and not a sample rate, as
            // output_b_format runs at 44100 Hz and still expects it. For that device this is 48000
            // * 12 = 576000 zero bytes.
            EXPECT_EQ(fake_.released_render_bytes(), std::vector<std::uint8_t>(48000u * format.nBlockAlign, 0));
        }
        recorder.stop();
    }
    expect_everything_released(fake_);
}

// Follows the start of the capturing client. The second client comes from the same device object,
// numbered 1, and its buffer is filled with silence before it starts.
const Names silent_stream_of_output_b = {
    "device(out-b)#1.Activate", "audio_client_2.Initialize", "audio_client_2.GetService",
    "audio_client_2.GetBufferSize", "render_client.GetBuffer", "render_client.ReleaseBuffer", "audio_client_2.Start"};

// Takes the first list by value, so appending to it leaves the caller's list alone.
Names joined(Names first, const Names& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A chosen device is looked up with GetDevice and a default one with GetDefaultAudioEndpoint; the
// calls on the capturing client then follow the same order for every source. The first case leaves
// the devices unscripted, which is why its device has no id in the call names.
INSTANTIATE_TEST_SUITE_P(
    Each, OpenedSources,
    ::testing::Values(
        OpenedSource{"default_output_unchanged",
                     false,
                     CaptureSource{},
                     {"CoCreateInstance", "enumerator.GetDefaultAudioEndpoint", "device.Activate",
                      "audio_client_1.GetMixFormat", "audio_client_1.Initialize", "audio_client_1.GetBufferSize",
                      "audio_client_1.GetService", "audio_client_1.Start", "device.Activate",
                      "audio_client_2.Initialize", "audio_client_2.GetService", "audio_client_2.GetBufferSize",
                      "render_client.GetBuffer", "render_client.ReleaseBuffer", "audio_client_2.Start"},
                     AUDCLNT_STREAMFLAGS_LOOPBACK,
                     &output_a_format,
                     true},
        OpenedSource{"chosen_output",
                     true,
                     source_of(CaptureSource::Kind::output, "out-b"),
                     joined({"CoCreateInstance", "enumerator.GetDevice", "device(out-b)#1.Activate",
                             "audio_client_1.GetMixFormat", "audio_client_1.Initialize",
                             "audio_client_1.GetBufferSize", "audio_client_1.GetService", "audio_client_1.Start"},
                            silent_stream_of_output_b),
                     AUDCLNT_STREAMFLAGS_LOOPBACK,
                     &output_b_format,
                     true},
        OpenedSource{"default_input",
                     true,
                     source_of(CaptureSource::Kind::input),
                     {"CoCreateInstance", "enumerator.GetDefaultAudioEndpoint", "device(mic)#1.Activate",
                      "audio_client_1.GetMixFormat", "audio_client_1.Initialize", "audio_client_1.GetBufferSize",
                      "audio_client_1.GetService", "audio_client_1.Start"},
                     0,
                     &input_format,
                     false},
        OpenedSource{"chosen_input",
                     true,
                     source_of(CaptureSource::Kind::input, "line"),
                     {"CoCreateInstance", "enumerator.GetDevice", "device(line)#1.Activate",
                      "audio_client_1.GetMixFormat", "audio_client_1.Initialize", "audio_client_1.GetBufferSize",
                      "audio_client_1.GetService", "audio_client_1.Start"},
                     0,
                     &output_a_format,
                     false}),
    [](const ::testing::TestParamInfo<OpenedSource>& info) { return info.param.name; });

struct SourceFailure {
    const char* name;
    CaptureSource source;
    // CoCreateInstance serves as the marker for no injected failure, so this table cannot be used
    // to test a failure of CoCreateInstance itself.
    Op op;  // failed on its first call; CoCreateInstance: nothing fails but the script
    std::string message;
};

class SourceFailures : public FakeRecordingTest, public ::testing::WithParamInterface<SourceFailure> {};

TEST_P(SourceFailures, FailStartWithTheirMessage) {
    script_devices(fake_);
    // The two cases that skip this fail by themselves, because the id they ask for is not among
    // the scripted devices.
    if (GetParam().op != Op::CoCreateInstance) fake_.fail(GetParam().op, 1);
    {
        AudioRecorder recorder(path("out.wav"), 48000, 2, GetParam().source);
        EXPECT_EQ(start_error(recorder), GetParam().message);
        EXPECT_FALSE(recorder.is_recording());
    }
    // Whatever was obtained before the failing step must have been given back, though no recording
    // ever began.
    expect_everything_released(fake_);
}

// A failed lookup names the id that was asked for, and a failed Initialize names the mode, so an
// input and an output can be told apart by the message.
INSTANTIATE_TEST_SUITE_P(
    Each, SourceFailures,
    ::testing::Values(
        SourceFailure{"unknown_output", source_of(CaptureSource::Kind::output, "gone"), Op::CoCreateInstance,
                      "Failed to get audio device: gone"},
        SourceFailure{"unknown_input", source_of(CaptureSource::Kind::input, "gone"), Op::CoCreateInstance,
                      "Failed to get audio device: gone"},
        SourceFailure{"no_default_input", source_of(CaptureSource::Kind::input), Op::GetDefaultAudioEndpoint,
                      "Failed to get default input device"},
        SourceFailure{"input_activation", source_of(CaptureSource::Kind::input), Op::Activate,
                      "Failed to activate audio client"},
        SourceFailure{"input_initialize", source_of(CaptureSource::Kind::input, "mic"), Op::Initialize,
                      "Failed to initialize audio client (capture mode)"},
        SourceFailure{"chosen_output_initialize", source_of(CaptureSource::Kind::output, "out-b"), Op::Initialize,
                      "Failed to initialize audio client (loopback mode)"}),
    [](const ::testing::TestParamInfo<SourceFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane
