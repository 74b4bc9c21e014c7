// Per-application capture against a private sound server: players (pacat processes)
// whose process trees are recorded through the asynchronous activation the engine
// uses, checked against what each played.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"
#include "capture_thread.h"
#include "com_object.h"
#include "com_ref.h"
#include "endpoint_capture.h"
#include "process_resources.h"
#include "sound_server.h"
#include "sound_server_test.h"
#include "test_signal.h"

extern char** environ;

namespace {

using namespace kelvane::test;
using Clock = std::chrono::steady_clock;

constexpr REFERENCE_TIME ten_seconds = 10 * kelvane::platform::reference_time_per_second;
constexpr DWORD application_stream_flags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

// The format the engine asks for: 32-bit float at the default sink's rate and channels.
const std::string played_sink = "sink_f32_2ch_48k";
constexpr WAVEFORMATEX float_format{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
const std::string float_pacat_options = "--format=float32le --rate=48000 --channels=2";

// ---- Players ---------------------------------------------------------------------

// A shell command run in a process group of its own, ended with the group.
class Player {
public:
    // `command` is run by sh -c; `exec pacat ...` makes the player the process itself.
    static std::unique_ptr<Player> start(const std::string& command) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string shell = "sh", option = "-c", text = command;
        char* argv[] = {shell.data(), option.data(), text.data(), nullptr};
        pid_t pid = 0;
        int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        if (failed) return nullptr;
        return std::unique_ptr<Player>(new Player(pid));
    }

    ~Player() {
        if (!exited_) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Waits until the command has exited; true when it did in time and succeeded.
    bool finish(Clock::duration timeout) {
        int status = 0;
        bool gone = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!gone) return false;
        exited_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    explicit Player(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    bool exited_ = false;
};

// pacat playing a raw float32 file into the float32 sink. Its latency is generous: a
// player that falls behind on a busy machine has the server skip what came late.
std::string pacat_playing(const std::string& path) {
    return "pacat --playback --raw --latency-msec=250 --device=" + played_sink + " " + float_pacat_options + " " +
           path;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A constant level on every sample, for `seconds`.
std::vector<std::uint8_t> constant_level(float level, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * float_format.nSamplesPerSec) * float_format.nChannels,
                               level);
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// ---- Activation ------------------------------------------------------------------

// Counts its calls and notes the thread of the last one.
class CompletionHandler final : public kelvane::platform::ComObject<IActivateAudioInterfaceCompletionHandler> {
public:
    CompletionHandler() = default;
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override {
        ++calls;
        thread = std::this_thread::get_id();
        completed_with = operation;
        return S_OK;
    }
    std::atomic<int> calls{0};
    std::thread::id thread;
    IActivateAudioInterfaceAsyncOperation* completed_with = nullptr;
};

// What the engine passes: process loopback of `process` and its descendants.
struct LoopbackParameters {
    explicit LoopbackParameters(std::uint32_t process,
                                kelvane::platform::ProcessLoopbackMode mode =
                                    kelvane::platform::ProcessLoopbackMode::include_target_process_tree)
        : params{kelvane::platform::AudioClientActivationType::process_loopback, {process, mode}} {
        PropVariantInit(&value);
        value.vt = VT_BLOB;
        value.blob.cbSize = sizeof params;
        value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
    }
    kelvane::platform::AudioClientActivationParams params;
    PROPVARIANT value;
};

// Activates as the engine does; the operation's result in `result`, the client (if
// any) in `client`. The handler must have been told once, on this thread, before
// the activation returned.
void activate(std::uint32_t process, HRESULT* result, ComRef<IAudioClient>* client) {
    LoopbackParameters parameters(process);
    ComRef<CompletionHandler> handler;
    *handler.put() = new CompletionHandler();
    ComRef<IActivateAudioInterfaceAsyncOperation> operation;
    ASSERT_EQ(S_OK, kelvane::platform::activate_audio_interface(
                        reinterpret_cast<LPCWSTR>(kelvane::platform::process_loopback_device_path), IID_IAudioClient,
                        &parameters.value, handler.get(), operation.put()));
    ASSERT_TRUE(operation);
    EXPECT_EQ(1, handler->calls.load());
    EXPECT_EQ(std::this_thread::get_id(), handler->thread);
    EXPECT_EQ(operation.get(), handler->completed_with);
    ComRef<IUnknown> activated;
    ASSERT_EQ(S_OK, operation->GetActivateResult(result, activated.put()));
    if (FAILED(*result)) {
        EXPECT_FALSE(activated);
        return;
    }
    ASSERT_TRUE(activated);
    ASSERT_EQ(S_OK, activated->QueryInterface(IID_IAudioClient, client->put_void()));
}

// An event for the client to signal, closed after the client has gone.
struct ClientEvent {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ClientEvent() = default;
    ClientEvent(const ClientEvent&) = delete;
    ClientEvent& operator=(const ClientEvent&) = delete;
    ~ClientEvent() { CloseHandle(handle); }
};

struct ApplicationRecording {
    ClientEvent event;
    ComRef<IAudioClient> client;
    ComRef<IAudioCaptureClient> capture;
};

// The engine's sequence up to, not including, Start.
void open_application(std::uint32_t process, ApplicationRecording* recording) {
    HRESULT result = E_FAIL;
    ASSERT_NO_FATAL_FAILURE(activate(process, &result, &recording->client));
    ASSERT_EQ(S_OK, result);
    WAVEFORMATEX* no_format = nullptr;
    EXPECT_EQ(E_NOTIMPL, recording->client->GetMixFormat(&no_format));
    ASSERT_EQ(S_OK, recording->client->Initialize(AUDCLNT_SHAREMODE_SHARED, application_stream_flags, ten_seconds, 0,
                                                  &float_format, nullptr));
    EXPECT_EQ(S_OK, recording->client->SetEventHandle(recording->event.handle));
    UINT32 buffer_frames = 0;
    ASSERT_EQ(S_OK, recording->client->GetBufferSize(&buffer_frames));
    EXPECT_EQ(10 * float_format.nSamplesPerSec, buffer_frames);
    ASSERT_EQ(S_OK, recording->client->GetService(IID_IAudioCaptureClient, recording->capture.put_void()));
}

void expect_clean(const CaptureLoop& capture) {
    EXPECT_FALSE(capture.failed()) << capture.failed_call() << " failed: " << std::hex << capture.failure();
    EXPECT_EQ(0, capture.announced_size_mismatches());
    EXPECT_EQ(0, capture.position_mismatches());
    EXPECT_EQ(0, capture.short_packets()) << "of " << capture.packets() << " packets";
}

// What a recording gave, and how long it ran from Start to its last poll.
struct Recorded {
    std::vector<std::uint8_t> bytes;
    double seconds = 0;
    std::size_t frames() const { return bytes.size() / float_format.nBlockAlign; }
};

// Records the tree of `process` as the engine does, from Start until `meanwhile` has
// returned, then Stops; the capture must run clean.
void record_application(std::uint32_t process, const std::function<void(const CaptureLoop&)>& meanwhile,
                        Recorded* recorded) {
    ApplicationRecording recording;
    ASSERT_NO_FATAL_FAILURE(open_application(process, &recording));
    ASSERT_EQ(S_OK, recording.client->Start());
    const Clock::time_point started = Clock::now();
    CaptureLoop capture(recording.capture.get(), float_format);
    meanwhile(capture);
    capture.finish();
    recorded->seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(S_OK, recording.client->Stop());
    expect_clean(capture);
    recorded->bytes = capture.bytes();
}

// Records the tree of `player` until it has exited, successfully and in time, and
// `tail` has passed since.
void record_player(Player& player, Clock::duration tail, Recorded* recorded) {
    record_application(
        static_cast<std::uint32_t>(player.pid()),
        [&](const CaptureLoop&) {
            EXPECT_TRUE(player.finish(10s));
            std::this_thread::sleep_for(tail);
        },
        recorded);
}

// ---- The fixture ---------------------------------------------------------------------

class PulseApplicationCaptureTest : public SoundServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SoundServerTest::SetUp());
        ASSERT_TRUE(server().pactl("set-default-sink " + played_sink));
    }

    static std::string path(const std::string& name) { return server().directory() + "/" + name; }

    // pw-cat playing a raw float32 file into the float32 sink through PipeWire's own
    // interface (on a PipeWire server only): its sink input names no process, its
    // client does. It reads raw samples from its standard input only.
    static std::string pw_cat_playing(const std::string& file) {
        return "env PIPEWIRE_RUNTIME_DIR=" + server().directory() + "/run pw-cat --playback --latency=250ms --target=" +
               played_sink + " --format=f32 --rate=48000 --channels=2 - < " + file;
    }

    // The indices of the sink inputs that play now.
    static std::set<std::uint32_t> sink_inputs() {
        std::string listing;
        run_shell("PULSE_SERVER=" + server().address() + " pactl list short sink-inputs", &listing);
        std::set<std::uint32_t> indices;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::uint32_t index;
            if (fields >> index) indices.insert(index);
        }
        return indices;
    }

    // Waits until `count` more sink inputs play than in `before`; the new ones.
    static std::set<std::uint32_t> wait_for_new_sink_inputs(const std::set<std::uint32_t>& before, std::size_t count) {
        std::set<std::uint32_t> added;
        eventually(
            [&] {
                added.clear();
                for (std::uint32_t index : sink_inputs()) {
                    if (!before.count(index)) added.insert(index);
                }
                return added.size() >= count;
            },
            10s);
        return added;
    }
};

TEST_F(PulseApplicationCaptureTest, RecordsOnePlayerBitForBitAndNoneOfAnother) {
    const TestSignal ours = make_test_signal(float_format, 1.5, 0.5, 0.3, 1);
    const TestSignal theirs = make_test_signal(float_format, 1.5, 0.5, 0.3, 2);
    write_file(path("ours.raw"), ours.bytes);
    write_file(path("theirs.raw"), theirs.bytes);
    const std::set<std::uint32_t> before = sink_inputs();
    std::unique_ptr<Player> recorded = Player::start("exec " + pacat_playing(path("ours.raw")));
    std::unique_ptr<Player> other = Player::start("exec " + pacat_playing(path("theirs.raw")));
    ASSERT_TRUE(recorded && other);
    ASSERT_EQ(2u, wait_for_new_sink_inputs(before, 2).size());

    Recorded capture;
    ASSERT_NO_FATAL_FAILURE(record_application(static_cast<std::uint32_t>(recorded->pid()),
                                               [&](const CaptureLoop&) {
                                                   EXPECT_TRUE(recorded->finish(10s));
                                                   EXPECT_TRUE(other->finish(10s));
                                                   std::this_thread::sleep_for(300ms);
                                               },
                                               &capture));

    EXPECT_TRUE(exact_pattern(float_format, capture.bytes, ours)) << "not in the " << capture.frames() << " frames";
    EXPECT_FALSE(find_pattern(float_format, capture.bytes, &theirs.bytes[theirs.pattern_offset],
                              theirs.pattern_size, 0.01))
        << "the other player's pattern was recorded";
}

// A player that starts after the recording, and one that is a child of the target,
// are recorded bit for bit.
TEST_F(PulseApplicationCaptureTest, LatePlayerAndChildOfTheTargetAreRecorded) {
    const std::string late = path("late.raw"), child = path("child.raw"), native = path("native.raw");
    const struct {
        const char* what;
        std::string file;
        std::string command;
        std::uint32_t seed;
        bool pipewire_only;
    } cases[] = {
        // The shell waits before it becomes the player: the recording starts first.
        {"started after the start", late, "sleep 0.5; exec " + pacat_playing(late), 3, false},
        // The shell stays the parent: it has more to do after pacat.
        {"child of the target", child, "sleep 0.3; " + pacat_playing(child) + "; exit $?", 5, false},
        // Known through its client: the sink input names no process.
        {"native PipeWire child of the target", native, "sleep 0.3; " + pw_cat_playing(native) + "; exit $?", 6, true},
    };
    for (const auto& played : cases) {
        SCOPED_TRACE(played.what);
        if (played.pipewire_only && !SoundServer::is_pipewire()) continue;
        const TestSignal signal = make_test_signal(float_format, 0.5, 0.5, 0.2, played.seed);
        write_file(played.file, signal.bytes);
        std::unique_ptr<Player> player = Player::start(played.command);
        ASSERT_TRUE(player);

        Recorded capture;
        ASSERT_NO_FATAL_FAILURE(record_player(*player, 300ms, &capture));

        EXPECT_TRUE(exact_pattern(float_format, capture.bytes, signal)) << "not in the " << capture.frames() << " frames";
    }
}

// Before the player and after it, the recording is silence that keeps pace with the
// clock, so that it lasts as long as it ran.
TEST_F(PulseApplicationCaptureTest, SilenceBeforeAndAfterAPlayerKeepsTheRecordingsLength) {
    const TestSignal signal = make_test_signal(float_format, 0.3, 0.5, 0.2, 4);
    write_file(path("short.raw"), signal.bytes);
    std::unique_ptr<Player> player = Player::start("sleep 0.7; exec " + pacat_playing(path("short.raw")));
    ASSERT_TRUE(player);

    Recorded capture;
    ASSERT_NO_FATAL_FAILURE(record_player(*player, 1s, &capture));

    std::optional<std::size_t> found = exact_pattern(float_format, capture.bytes, signal);
    ASSERT_TRUE(found) << "not in the " << capture.frames() << " frames";
    // Silence while the shell waited (0.7 s), paced by the clock.
    EXPECT_GT(*found, static_cast<std::size_t>(0.5 * float_format.nSamplesPerSec));
    const std::size_t pattern_end = *found * float_format.nBlockAlign + signal.pattern_size;
    const std::vector<std::uint8_t>& bytes = capture.bytes;
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(pattern_end), bytes.end(),
                            [](std::uint8_t byte) { return byte == 0; }))
        << "something but silence after the player";
    // Sanity bounds: the recording lasts as long as it ran, give or take the server's
    // latency and the last poll.
    const double recorded = static_cast<double>(capture.frames()) / float_format.nSamplesPerSec;
    std::printf("[ figures  ] recorded %.3f s in %.3f s; pattern at %.3f s\n", recorded, capture.seconds,
                static_cast<double>(*found) / float_format.nSamplesPerSec);
    EXPECT_GT(recorded, capture.seconds - 0.5);
    EXPECT_LT(recorded, capture.seconds + 0.5);
}

// Two streams of the tree at once are summed: levels that add up whatever the offset.
TEST_F(PulseApplicationCaptureTest, StreamsPlayingAtOnceAreSummed) {
    write_file(path("quarter.raw"), constant_level(0.25f, 2.0));
    write_file(path("half.raw"), constant_level(0.5f, 2.0));
    std::unique_ptr<Player> shell = Player::start(pacat_playing(path("quarter.raw")) + " & " +
                                                  pacat_playing(path("half.raw")) + " & wait");
    ASSERT_TRUE(shell);

    Recorded capture;
    ASSERT_NO_FATAL_FAILURE(record_player(*shell, Clock::duration::zero(), &capture));

    EXPECT_TRUE(holds_level(capture.bytes, 0, 0.75f)) << "no sum in the " << capture.frames() << " frames";
}

// The server ends a sink input's monitor stream when the sink input moves; the
// recording goes on from the new sink.
TEST_F(PulseApplicationCaptureTest, PlayerMovedToAnotherSinkIsFollowed) {
    write_file(path("level.raw"), constant_level(0.5f, 4.0));
    const std::set<std::uint32_t> before = sink_inputs();
    std::unique_ptr<Player> player = Player::start("exec " + pacat_playing(path("level.raw")));
    ASSERT_TRUE(player);
    const std::set<std::uint32_t> added = wait_for_new_sink_inputs(before, 1);
    ASSERT_EQ(1u, added.size());

    std::uint64_t frames_at_move = 0;
    Recorded capture;
    ASSERT_NO_FATAL_FAILURE(record_application(static_cast<std::uint32_t>(player->pid()),
                                               [&](const CaptureLoop& loop) {
                                                   std::this_thread::sleep_for(1s);
                                                   ASSERT_TRUE(server().pactl("move-sink-input " +
                                                                              std::to_string(*added.begin()) +
                                                                              " sink_s16_2ch_44k"));
                                                   frames_at_move = loop.frames();
                                                   std::this_thread::sleep_for(1500ms);
                                               },
                                               &capture));

    // Well after the move (past what the old stream still held), the level again.
    const std::size_t after = (frames_at_move + float_format.nSamplesPerSec / 2) * float_format.nBlockAlign;
    ASSERT_LT(after, capture.bytes.size());
    EXPECT_TRUE(holds_level(capture.bytes, after, 0.5f)) << "nothing recorded after the move";
}

TEST_F(PulseApplicationCaptureTest, FullCycleLeavesNoThreadDescriptorOrReference) {
    write_file(path("cycle.raw"), constant_level(0.5f, 1.0));
    std::unique_ptr<Player> player = Player::start("exec " + pacat_playing(path("cycle.raw")));
    ASSERT_TRUE(player);
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = open_descriptor_count();
    {
        ApplicationRecording recording;
        ASSERT_NO_FATAL_FAILURE(open_application(static_cast<std::uint32_t>(player->pid()), &recording));
        ASSERT_EQ(S_OK, recording.client->Start());
        CaptureLoop capture(recording.capture.get(), float_format);
        EXPECT_TRUE(player->finish(10s));
        capture.finish();
        expect_clean(capture);
        EXPECT_EQ(S_OK, recording.client->Stop());
        EXPECT_EQ(0u, recording.capture.release());
        EXPECT_EQ(0u, recording.client.release());
    }
    EXPECT_EQ(threads_before, thread_count());
    EXPECT_EQ(descriptors_before, open_descriptor_count());
}

TEST_F(PulseApplicationCaptureTest, ServerKilledMidCaptureFailsThePoll) {
    std::string error;
    std::unique_ptr<SoundServer> own = SoundServer::start(&error);
    ASSERT_TRUE(own) << error;
    ServerAddressOverride address(own->address());
    write_file(own->directory() + "/level.raw", constant_level(0.5f, 5.0));
    std::unique_ptr<Player> player = Player::start(
        "exec pacat --playback --raw --latency-msec=250 --device=" + played_sink + " " + float_pacat_options + " " +
        own->directory() + "/level.raw");
    ASSERT_TRUE(player);

    ApplicationRecording recording;
    ASSERT_NO_FATAL_FAILURE(open_application(static_cast<std::uint32_t>(player->pid()), &recording));
    ASSERT_EQ(S_OK, recording.client->Start());
    CaptureLoop capture(recording.capture.get(), float_format);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(own->kill_hard());
    EXPECT_TRUE(eventually([&] { return capture.failed(); }, 5s));
    capture.finish();
    EXPECT_EQ(AUDCLNT_E_DEVICE_INVALIDATED, capture.failure());
    EXPECT_STREQ("GetNextPacketSize", capture.failed_call());
}

TEST_F(PulseApplicationCaptureTest, NoServerIsTheOperationsResult) {
    ServerAddressOverride address("unix:/nonexistent/kelvane/native");
    HRESULT result = S_OK;
    ComRef<IAudioClient> client;
    ASSERT_NO_FATAL_FAILURE(activate(static_cast<std::uint32_t>(getpid()), &result, &client));
    EXPECT_EQ(AUDCLNT_E_SERVICE_NOT_RUNNING, result);
    EXPECT_FALSE(client);
}

// Activation serves process loopback of a process tree only; anything else is refused
// at once, with no operation and no call of the handler.
TEST_F(PulseApplicationCaptureTest, ActivationRefusesAnythingButProcessLoopback) {
    using kelvane::platform::AudioClientActivationType;
    using kelvane::platform::ProcessLoopbackMode;
    const auto* loopback_path = reinterpret_cast<LPCWSTR>(kelvane::platform::process_loopback_device_path);
    const std::uint32_t process = static_cast<std::uint32_t>(getpid());
    struct Case {
        const char* what;
        HRESULT expected;
        LPCWSTR path;
        const IID* iid;
        std::function<void(LoopbackParameters&)> spoil;
        bool no_parameters = false;
    };
    const Case cases[] = {
        {"another device path", E_NOTIMPL, u"{0.0.0.00000000}.{some-device}", &IID_IAudioClient, {}},
        {"another interface", E_NOTIMPL, loopback_path, &IID_IAudioCaptureClient, {}},
        {"no parameters", E_INVALIDARG, loopback_path, &IID_IAudioClient, {}, true},
        {"a string, not a blob", E_INVALIDARG, loopback_path, &IID_IAudioClient,
         [](LoopbackParameters& p) { p.value.vt = VT_LPWSTR; }},
        {"a blob of another size", E_INVALIDARG, loopback_path, &IID_IAudioClient,
         [](LoopbackParameters& p) { p.value.blob.cbSize = 8; }},
        {"plain activation", E_INVALIDARG, loopback_path, &IID_IAudioClient,
         [](LoopbackParameters& p) { p.params.type = AudioClientActivationType::plain; }},
        {"excluding the tree", E_NOTIMPL, loopback_path, &IID_IAudioClient,
         [](LoopbackParameters& p) { p.params.process_loopback.mode = ProcessLoopbackMode::exclude_target_process_tree; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackParameters parameters(process);
        if (c.spoil) c.spoil(parameters);
        ComRef<CompletionHandler> handler;
        *handler.put() = new CompletionHandler();
        IActivateAudioInterfaceAsyncOperation* operation = reinterpret_cast<IActivateAudioInterfaceAsyncOperation*>(1);
        EXPECT_EQ(c.expected,
                  kelvane::platform::activate_audio_interface(c.path, *c.iid, c.no_parameters ? nullptr : &parameters.value,
                                                              handler.get(), &operation));
        EXPECT_EQ(nullptr, operation);
        EXPECT_EQ(0, handler->calls.load());
    }
}

// The client takes the engine's flags and a float format only, and serves capture only.
TEST_F(PulseApplicationCaptureTest, ClientTakesTheEnginesCallsAndRefusesOthers) {
    ComRef<IAudioClient> client;
    HRESULT result = E_FAIL;
    ASSERT_NO_FATAL_FAILURE(activate(static_cast<std::uint32_t>(getpid()), &result, &client));
    ASSERT_EQ(S_OK, result);
    const WAVEFORMATEX s16{WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    EXPECT_EQ(AUDCLNT_E_NOT_INITIALIZED, client->Start());
    EXPECT_EQ(E_INVALIDARG,
              client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, ten_seconds, 0,
                                 &float_format, nullptr));
    EXPECT_EQ(AUDCLNT_E_UNSUPPORTED_FORMAT,
              client->Initialize(AUDCLNT_SHAREMODE_SHARED, application_stream_flags, ten_seconds, 0, &s16, nullptr));
    ASSERT_EQ(S_OK, client->Initialize(AUDCLNT_SHAREMODE_SHARED, application_stream_flags, ten_seconds, 0,
                                       &float_format, nullptr));
    EXPECT_EQ(AUDCLNT_E_ALREADY_INITIALIZED,
              client->Initialize(AUDCLNT_SHAREMODE_SHARED, application_stream_flags, ten_seconds, 0, &float_format,
                                 nullptr));
    ComRef<IAudioRenderClient> render;
    EXPECT_EQ(AUDCLNT_E_WRONG_ENDPOINT_TYPE, client->GetService(IID_IAudioRenderClient, render.put_void()));
    EXPECT_EQ(S_FALSE, client->Stop());
    EXPECT_EQ(S_OK, client->Start());
    EXPECT_EQ(AUDCLNT_E_NOT_STOPPED, client->Start());
    EXPECT_EQ(S_OK, client->Stop());
}

}  // namespace
