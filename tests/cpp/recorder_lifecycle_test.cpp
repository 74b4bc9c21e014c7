// The recorder object's life: joining COM on construction and leaving it on
// destruction, and the release of every interface it holds, exactly once and in order.
#include "audio_recorder.h"
#include "audio_recorder_impl.h"
#include "fake_audio.h"
#include "platform_probes.h"
#include "recorder_seam.h"
#include "recording_fixture.h"
#if !defined(_WIN32)
#include "com_substitute/com_runtime_control.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvane::AudioRecorder;
using kelvane::fake::FakeAudio;
using kelvane::fake::Op;
using kelvane::probe::apartment_depth;

// Runs the body on a new thread and waits for it to end, so what the body captures by reference
// outlives it. Apartment membership belongs to a thread, so each case begins with none joined,
// whatever earlier tests did on the main thread.
template <class Body>
void on_fresh_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

// ---- COM on construction and destruction ------------------------------------------------

enum class Prior { none, multithreaded, single_threaded };

// One row of the table: the thread's state before construction, the answer CoInitializeEx is made
// to give, and what must hold afterwards. S_OK in injected means that the real call runs.
struct ComCase {
    const char* name;
    Prior prior;                    // the apartment the thread is in before construction
    HRESULT injected;               // what CoInitializeEx answers (S_OK: not injected)
    bool throws;                    // construction fails
    bool com_initialized;           // the recorder owns one CoInitializeEx to balance
    // Counts the joins on the thread, the prior one included: a prior join plus the recorder's own
    // gives 2, a prior join alone gives 1. Not read when construction throws.
    int depth_while_alive;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const ComCase& c, std::ostream* out) { *out << c.name; }

class RecorderCom : public testing::TestWithParam<ComCase> {};

TEST_P(RecorderCom, JoinsAndLeavesTheApartmentOnItsThread) {
    const ComCase c = GetParam();
#if defined(_WIN32)
    if (c.injected != S_OK) {
        GTEST_SKIP() << "CoInitializeEx failures are injected through the Linux substitute's test control; "
                        "Windows has none";
    }
#endif
    on_fresh_thread([&c] {
        if (c.prior != Prior::none) {
            const DWORD model = c.prior == Prior::multithreaded ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
            // S_OK, as opposed to S_FALSE, also confirms that the thread was in no apartment
            // before. A failed ASSERT returns from the lambda only, not from the test body.
            ASSERT_EQ(CoInitializeEx(nullptr, model), S_OK);
        }
        // Taken after the prior join, so it is the level to which both a failed construction and a
        // destroyed recorder must return.
        const int depth_before = apartment_depth();
#if !defined(_WIN32)
        // Armed only after the prior join above; set any earlier, that call would meet the
        // injected answer in place of the recorder's constructor.
        if (c.injected != S_OK) kelvane::platform::fail_next_co_initialize(c.injected);
#endif

        std::unique_ptr<AudioRecorder> recorder;
        std::optional<std::string> error;
        try {
            // Only std::runtime_error is caught. An exception of another type would leave the
            // thread's function and terminate the whole test program.
            recorder = std::make_unique<AudioRecorder>("", 48000, 2);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
#if !defined(_WIN32)
        kelvane::platform::fail_next_co_initialize(S_OK);  // nothing left pending for later tests
#endif

        if (c.throws) {
            EXPECT_FALSE(recorder);
            EXPECT_EQ(error.value_or("<no exception>"), "Failed to initialize COM");
            // A failed CoInitializeEx joined nothing, so the constructor must not call
            // CoUninitialize on its way out. For out_of_memory the depth stays at 1; an unowned
            // leave would show as 0.
            EXPECT_EQ(apartment_depth(), depth_before);
        } else {
            ASSERT_TRUE(recorder) << error.value_or("");
            EXPECT_EQ(kelvane::RecorderSeam(*recorder).com_initialized(), c.com_initialized);
            EXPECT_EQ(apartment_depth(), c.depth_while_alive);
            // Destroyed here, on the thread that built it, because CoUninitialize acts on the
            // calling thread.
            recorder.reset();
            // The destructor balances exactly the recorder's own call, if any.
            EXPECT_EQ(apartment_depth(), depth_before);
        }
        while (apartment_depth() > 0) CoUninitialize();
    });
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderCom,
    testing::Values(
        ComCase{"fresh_thread", Prior::none, S_OK, false, true, 1},
        ComCase{"thread_in_multithreaded_apartment", Prior::multithreaded, S_OK, false, true, 2},
        // The host chose the other model; the recorder works in it and leaves it alone.
        ComCase{"thread_in_single_threaded_apartment", Prior::single_threaded, S_OK, false, false, 1},
        // The injected answers below join nothing; the thread is in an apartment first
        // so that a CoUninitialize the recorder does not own would show.
        ComCase{"changed_mode", Prior::multithreaded, RPC_E_CHANGED_MODE, false, false, 1},
        ComCase{"other_success_code", Prior::multithreaded, hresult_from_bits(0x00000002u), false, false, 1},
        ComCase{"out_of_memory", Prior::multithreaded, E_OUTOFMEMORY, true, false, 1}),
    [](const testing::TestParamInfo<ComCase>& info) { return std::string(info.param.name); });

// ---- Files and interfaces ---------------------------------------------------------------

using RecorderLifecycle = kelvane::test_io::PrivateDirectoryTest;

std::string read_file(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = kelvane::test_io::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(RecorderLifecycle, ConstructionKeepsTheArgumentsAsGiven) {
    // The path holds bytes that are not valid UTF-8 and a NUL in the middle. The NUL is appended
    // as a char because building a string from one literal would stop there: the full path has 13
    // bytes, and a copy made through a C string would keep only the first 7.
    const std::string path = std::string("out\xff\xfe/x") + '\0' + "y.wav";
    AudioRecorder recorder(path, 44100, 6);
    const kelvane::RecorderSeam seam(recorder);
    EXPECT_EQ(seam.output_path(), path);
    EXPECT_EQ(seam.requested_sample_rate(), 44100);
    EXPECT_EQ(seam.requested_channels(), 6);
    EXPECT_FALSE(recorder.is_recording());
}

TEST_F(RecorderLifecycle, NeverStartedRecorderTouchesNoInterfaceOrFile) {
    FakeAudio fake;
    const fs::path existing = directory_ / "existing.wav";
    const fs::path missing = directory_ / "missing.wav";
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // a recorder is given the path.
    std::ofstream(existing, std::ios::binary) << "previous contents";

    { AudioRecorder recorder(existing.string(), 48000, 2); }
    { AudioRecorder recorder(missing.string(), 48000, 2); }

    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(read_file(existing), "previous contents");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RecorderLifecycle, StartAndStopReleaseEveryInterfaceOnceInOrder) {
    // Declared outside the recorder's block, so it outlives the recorder and can still be asked
    // about releases afterwards.
    FakeAudio fake;
    // Compared as a difference at the end, so blocks already outstanding before this test do not
    // count.
    const long task_blocks_before = kelvane::probe::task_memory_blocks_outstanding();
    const fs::path path = directory_ / "out.wav";
    {
        // The requested rate and channel count do not shape the recording: the
        // device's mix format (float, 2 channels, 48 kHz) does.
        AudioRecorder recorder(path.string(), 44100, 6);
        recorder.start();
        EXPECT_TRUE(recorder.is_recording());
        EXPECT_EQ(kelvane::RecorderSeam(recorder).sample_rate(), 48000);
        EXPECT_EQ(kelvane::RecorderSeam(recorder).channels(), 2);
        // Six because a full start holds two audio clients, one for capture and one for rendering,
        // each with its service, besides the device and the enumerator.
        EXPECT_EQ(fake.alive().size(), 6u);
        EXPECT_EQ(recorder.stop(), path.string());
        EXPECT_FALSE(recorder.is_recording());
    }
    // The reverse of the order of acquisition: each service goes before the client it came from,
    // and both clients go before the device.
    const std::vector<std::string> order = {"render_client", "audio_client_2", "capture_client",
                                            "audio_client_1", "device",         "enumerator"};
    EXPECT_EQ(fake.destroyed(), order);
    EXPECT_EQ(fake.over_releases(), 0);
    EXPECT_TRUE(fake.alive().empty());
    EXPECT_EQ(kelvane::probe::task_memory_blocks_outstanding(), task_blocks_before);
    // No audio was delivered, so the file is the 44-byte WAV header alone.
    EXPECT_EQ(fs::file_size(path), 44u);
}

// A start that fails part way keeps what it acquired until the recorder goes, which
// gives each of them back once.
struct FailedStartCase {
    const char* name;
    Op op;
    int nth;
    // Compared as it stands with the order of destruction, and as a sorted copy with the list of
    // live objects.
    std::vector<std::string> held;  // in the order of release
};

void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.name; }

class FailedStart : public testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, DestructionReleasesWhatWasHeldExactlyOnce) {
    const FailedStartCase& c = GetParam();
    FakeAudio fake;
    {
        AudioRecorder recorder("", 48000, 2);
        // Armed before start() so that the chosen call fails inside it; every case uses 1, the
        // first call of its operation.
        fake.fail(c.op, c.nth);
        EXPECT_THROW(recorder.start(), std::runtime_error);
        EXPECT_FALSE(recorder.is_recording());
        std::vector<std::string> alive = fake.alive();
        std::vector<std::string> held = c.held;
        std::sort(held.begin(), held.end());
        EXPECT_EQ(alive, held);  // alive() lists by name
        // The failed start itself gives nothing back. Releasing is left to the destructor at the
        // end of this block, which the checks below rely on.
        EXPECT_TRUE(fake.destroyed().empty());
    }
    EXPECT_EQ(fake.destroyed(), c.held);
    EXPECT_EQ(fake.over_releases(), 0);
    EXPECT_TRUE(fake.alive().empty());
}

// The cases follow the steps of a start, and what is held grows with them: 1, 2, 3, 3, then 4
// objects. A failed Initialize already holds the audio client, since Activate made it; a failed
// GetService adds nothing. A failed first Start holds no rendering objects, as these are acquired
// later.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStart,
    testing::Values(FailedStartCase{"default_endpoint", Op::GetDefaultAudioEndpoint, 1, {"enumerator"}},
                    FailedStartCase{"activate", Op::Activate, 1, {"device", "enumerator"}},
                    FailedStartCase{"initialize", Op::Initialize, 1, {"audio_client_1", "device", "enumerator"}},
                    FailedStartCase{"capture_service",
                                    Op::GetService,
                                    1,
                                    {"audio_client_1", "device", "enumerator"}},
                    FailedStartCase{"client_start",
                                    Op::Start,
                                    1,
                                    {"capture_client", "audio_client_1", "device", "enumerator"}}),
    [](const testing::TestParamInfo<FailedStartCase>& info) { return std::string(info.param.name); });

TEST(ReleaseInterfaces, ReleasesOnceAndNullsEveryPointer) {
    FakeAudio fake;
    AudioRecorder recorder("", 48000, 2);
    // Failing at Initialize leaves three interfaces held and three never acquired, so one call to
    // release_interfaces() meets both set and null pointers.
    fake.fail(Op::Initialize, 1);
    EXPECT_THROW(recorder.start(), std::runtime_error);

    AudioRecorder::Impl& impl = recorder.impl();
    impl.release_interfaces();
    // Read after the release, so it shows the pointers as the destructor will find them. One left
    // set would be released a second time there.
    const kelvane::RecorderSeam::Interfaces held = kelvane::RecorderSeam(recorder).interfaces();
    EXPECT_EQ(held.device_enumerator, nullptr);
    EXPECT_EQ(held.device, nullptr);
    EXPECT_EQ(held.audio_client, nullptr);
    EXPECT_EQ(held.capture_client, nullptr);
    EXPECT_EQ(held.render_audio_client, nullptr);
    EXPECT_EQ(held.render_client, nullptr);
    const std::vector<std::string> order = {"audio_client_1", "device", "enumerator"};
    EXPECT_EQ(fake.destroyed(), order);

    // A second call finds nothing left to release.
    const std::size_t calls_before = fake.calls().size();
    impl.release_interfaces();
    EXPECT_EQ(fake.calls().size(), calls_before);
    EXPECT_EQ(fake.over_releases(), 0);
}

}  // namespace
