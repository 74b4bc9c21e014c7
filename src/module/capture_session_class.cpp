/*
 * Exposes the engine's single-source session and its call session to Python as two pybind11
 * classes. Constructor arguments pass through session_settings(), which checks them and builds the
 * source and the optional file writer before a factory creates the session.
 * define_session_members() gives both classes the same members, so whatever it binds must exist on
 * both engine types. Starting, stopping and reading run the engine with the interpreter lock
 * released; the other members call it with the lock held. read() waits in short slices and takes
 * the lock back between them, so that Python's signal handlers can run.
 */
#include "capture_session_class.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_session.h"
#include "capture_session.h"
#include "capture_source_argument.h"
#include "session_wav_file.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

// Runs `call` without the interpreter lock. The lock is taken back in plain code, not
// in a destructor: a daemon thread that comes back while the interpreter shuts down (one
// closing a stream as the program ends) is ended there by a thread exit that unwinds
// the stack, which a destructor (noexcept) would turn into an abort of the process.
template <class Call>
void without_interpreter_lock(Call call) {
    // From here until the lock is restored, `call` must not touch Python objects or the Python
    // API, as the thread has no current thread state. The caller must hold the lock on entry, so
    // uses of this helper cannot be nested.
    PyThreadState* const state = PyEval_SaveThread();
    try {
        call();
    } catch (...) {
        // The lock comes back before the exception travels on, because pybind11 turns it into a
        // Python exception further up the stack and needs the interpreter for that.
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

// A waiting reader looks for Ctrl-C (and other signals) this often.
constexpr std::chrono::milliseconds signal_check_interval{100};

// Rounds up, so that a short positive time does not become no time at all: 0.0004 s is 0.4 ms and
// gives 1 ms, while 0.25 s gives 250 ms. `name` is the Python argument's name, used in the
// ValueError text.
std::chrono::milliseconds milliseconds_of(double seconds, const char* name) {
    // The negated comparison also refuses NaN, which compares false with everything; `seconds <
    // 0.0` would let it past this half of the test. Positive infinity passes it and is caught by
    // isfinite.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) {
        throw py::value_error(std::string(name) + " must be a finite number of seconds, at least 0");
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

// The settings the arguments ask for, each checked.
SessionSettings session_settings(const std::string& kind, const std::string& device_id, std::uint32_t process_id,
                                 double max_queue_seconds, double reconnect_timeout, const std::string& path,
                                 std::optional<double> file_seconds, bool keep_blocks) {
    if (path.find('\0') != std::string::npos) throw py::value_error("path must not contain a NUL character");
    // Called only for its check; the result is dropped and the writer gets the value in seconds. A
    // bad file_seconds is refused even when no path is given.
    if (file_seconds) milliseconds_of(*file_seconds, "file_seconds");
    SessionSettings settings;
    // Comes before the writer is made, so an unknown kind or an unfitting process id raises
    // ValueError without a SessionWavFile being constructed.
    settings.source = source_of(kind, device_id, process_id);
    // With an empty path the writer stays null and the session has no file. The pointer is shared,
    // so copies of the settings refer to the same writer.
    if (!path.empty()) settings.writer = std::make_shared<SessionWavFile>(path, file_seconds);
    settings.keep_blocks = keep_blocks;
    // Infinity: no bound.
    if (!std::isinf(max_queue_seconds)) milliseconds_of(max_queue_seconds, "max_queue_seconds");
    // Catches negative infinity, which the isinf test above lets through; NaN and finite negative
    // values have already been refused by milliseconds_of. Positive infinity passes both checks
    // and is stored as it is.
    if (!(max_queue_seconds >= 0.0)) throw py::value_error("max_queue_seconds must be at least 0");
    settings.max_queue_seconds = max_queue_seconds;
    settings.reconnect_timeout = milliseconds_of(reconnect_timeout, "reconnect_timeout");
    return settings;
}

// Factory for py::init. A ValueError from the settings leaves before any session exists; otherwise
// the Python object takes over the returned pointer and owns the session.
std::unique_ptr<CaptureSession> make_session(const std::string& kind, const std::string& device_id,
                                             std::uint32_t process_id, double max_queue_seconds,
                                             double reconnect_timeout, const std::string& path,
                                             std::optional<double> file_seconds, bool keep_blocks) {
    return std::make_unique<CaptureSession>(session_settings(kind, device_id, process_id, max_queue_seconds,
                                                             reconnect_timeout, path, file_seconds, keep_blocks));
}

template <class Session>
void start(Session& session) {
    // The catch lies outside without_interpreter_lock, so the lock is held again when the failure
    // is translated. Python sees a RuntimeError that carries only the failure's message.
    try {
        without_interpreter_lock([&session] { session.start(); });
    } catch (const CaptureFailure& failure) {
        throw std::runtime_error(failure.what());
    }
}

// Waits (without the interpreter lock, in slices between which signals are handled)
// until samples come (`frames` frames, when more than one), the session ends or
// `timeout` passes; the samples as float32 bytes, empty when none came.
template <class Session>
py::bytes read(Session& session, std::optional<double> timeout, std::uint64_t frames) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, before the loop, so that the slices add up to the timeout instead of each
    // starting it anew. None gives no deadline, and a negative or non-finite timeout raises
    // ValueError before any waiting.
    const std::optional<Clock::time_point> deadline =
        timeout ? std::optional<Clock::time_point>(Clock::now() + milliseconds_of(*timeout, "timeout")) : std::nullopt;
    std::vector<float> samples;
    for (;;) {
        bool got = false;
        bool finished = false;
        without_interpreter_lock([&] {
            auto slice = signal_check_interval;
            // The last slice is cut to the time left: a timeout of 0.25 s waits about 100, 100 and
            // 50 ms. Rounding up keeps a remainder under 1 ms from becoming a zero wait that would
            // spin, and the max keeps a deadline already passed from giving a negative one.
            if (deadline) {
                slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                            std::max(*deadline - Clock::now(), Clock::duration::zero())));
            }
            // A slice that ends while fewer than `frames` wait takes nothing, and the
            // next one goes on waiting; at the deadline whatever came is taken.
            got = session.read(&samples, slice, frames);
            // Asks again without a frame count, for the reader who wanted more than has come: with
            // frames=480 and 300 waiting, the call above takes nothing and this one takes the 300.
            if (!got && deadline && Clock::now() >= *deadline) got = session.read(&samples, std::chrono::milliseconds(0));
            // Asked only after a read that got nothing. Since finished() also requires everything
            // captured to have been read, samples that arrive just before the end keep it false
            // and the loop comes round for them.
            finished = !got && session.finished();
        });
        if (got) break;
        // Reached only when no samples were taken, so an exception from a signal handler such as
        // KeyboardInterrupt discards no audio. A nonzero result means the Python error is already
        // set, and error_already_set carries it out.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (finished || (deadline && Clock::now() >= *deadline)) break;
    }
    // Copies the samples into a new bytes object, 4 bytes per float: 480 stereo frames are 960
    // samples and 3840 bytes. An empty vector gives b"".
    return py::bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}


// What both session classes have: the reader, the levels and how the session stands.
template <class Session>
void define_session_members(py::class_<Session>& session_class) {
    // Session is deduced from the class_ argument, so each class gets its own instantiation of
    // these members.
    session_class.def("start", &start<Session>, "Open the source and start capturing");
    session_class.def("stop", [](Session& session) { without_interpreter_lock([&session] { session.stop(); }); },
                      "End the session; what was captured stays readable");
    session_class.def("read", &read<Session>, py::arg("timeout") = py::none(), py::arg("frames") = 0,
                      "Wait for captured audio (up to timeout seconds; None: until some comes or the session "
                      "ends), for at least `frames` frames when more than one (up to half of what "
                      "max_queue_seconds holds), and return all of it as interleaved float32 bytes (empty "
                      "when none came; fewer frames at the timeout or the session's end)");
    session_class.def("application_streams", &Session::application_streams,
                      "How many of the application's streams are recorded now, while an application is "
                      "recorded; None otherwise, or where the system does not tell");
    // Taking the levels starts a new measuring period, so two readers polling the same session
    // would each see only part of the samples.
    session_class.def("levels", [](Session& session) {
        const SessionLevels levels = session.take_levels();
        return std::make_tuple(levels.peak, levels.rms);
    }, "(peak, rms) of the samples that arrived since the last call");
    // state, reason, code and message each ask for a fresh status(), so a session that changes
    // between two property reads can show values from different moments.
    session_class.def_property_readonly(
        "state", [](const Session& session) { return std::string(state_name(session.status().state)); },
        "'idle', 'running', 'reconnecting', 'stopped' or 'failed'");
    session_class.def_property_readonly(
        "reason",
        [](const Session& session) {
            std::string reason = session.status().reason;
            // An empty reason becomes an empty optional, which the casters in pybind11/stl.h turn
            // into None.
            return reason.empty() ? std::optional<std::string>() : std::optional<std::string>(reason);
        },
        "Why the source was lost or the session failed ('server-lost', 'device-lost', 'stalled', ...), or None");
    session_class.def_property_readonly(
        "code", [](const Session& session) { return session.status().code; },
        "The platform's error code (an HRESULT) of the failure, or None");
    session_class.def_property_readonly(
        "message", [](const Session& session) { return session.status().message; },
        "What happened, in words for the user (empty while nothing went wrong)");
    session_class.def_property_readonly("finished", &Session::finished,
                                        "Ended (stopped or failed) and everything captured was read");
    session_class.def_property_readonly("start_time", &Session::start_time,
                                        "The time.monotonic() value at which frame 0 was captured, or None");
    session_class.def_property_readonly("frames_dropped", &Session::frames_dropped,
                                        "Frames dropped because the reader fell behind");
    session_class.def_property_readonly("frames_captured", &Session::frames_captured,
                                        "Frames captured so far, gap silence included");
    session_class.def_property_readonly("samplerate", &Session::sample_rate, "Frames per second");
    session_class.def_property_readonly("channels", &Session::channels, "Channels per frame");
}

const char* side_name(CallSide side) { return side == CallSide::system ? "system" : "microphone"; }

// Lets session_settings() check and build everything the two classes share, then moves to
// CallSettings field by field; a setting added for both has to be copied here too.
std::unique_ptr<CallSession> make_call_session(const std::string& kind, const std::string& device_id,
                                               std::uint32_t process_id, const std::string& microphone_id,
                                               double max_queue_seconds, double reconnect_timeout,
                                               const std::string& path, std::optional<double> file_seconds,
                                               bool keep_blocks) {
    const SessionSettings system = session_settings(kind, device_id, process_id, max_queue_seconds,
                                                    reconnect_timeout, path, file_seconds, keep_blocks);
    CallSettings settings;
    settings.system = system.source;
    // The fixed kind and process id 0 pass each check in source_of, so the microphone id is taken
    // without raising ValueError here.
    settings.microphone = source_of("input", microphone_id, 0);
    // One path gives one writer for the whole call. This copy of the shared pointer keeps it alive
    // once the local `system` is gone.
    settings.writer = system.writer;
    settings.keep_blocks = system.keep_blocks;
    settings.max_queue_seconds = system.max_queue_seconds;
    settings.reconnect_timeout = system.reconnect_timeout;
    return std::make_unique<CallSession>(settings);
}

}  // namespace

void define_capture_session(py::module_& module) {
    py::class_<CaptureSession> session_class(module, "CaptureSession");
    session_class.def(py::init(&make_session), py::arg("kind") = "output", py::arg("device_id") = "",
                      py::arg("process_id") = 0, py::arg("max_queue_seconds") = 10.0,
                      py::arg("reconnect_timeout") = 10.0, py::arg("path") = "",
                      py::arg("file_seconds") = py::none(), py::arg("keep_blocks") = true,
                      "A capture session of an output or input (by id; empty for the default) or of the "
                      "application with the given process id; with a path, it also writes what it captures "
                      "there as 16-bit WAV (RF64 past 4 GiB), the first file_seconds seconds of it when given; "
                      "keep_blocks=False keeps nothing for read() (a session that only writes its file and "
                      "measures its levels)");
    define_session_members(session_class);
    session_class.def_property_readonly(
        "gaps",
        [](const CaptureSession& session) {
            // Copied into plain pairs, so Python gets a list of tuples and CaptureGap needs no
            // binding: a gap of 480 frames at frame 48000 reads as (48000, 480).
            std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
            for (const CaptureGap& gap : session.gaps()) gaps.emplace_back(gap.start_frame, gap.frames);
            return gaps;
        },
        "(start frame, length in frames) of each stretch of silence that stands for lost time");

    py::class_<CallSession> call_class(module, "CallSession");
    call_class.def(py::init(&make_call_session), py::arg("kind") = "output", py::arg("device_id") = "",
                   py::arg("process_id") = 0, py::arg("microphone_id") = "", py::arg("max_queue_seconds") = 10.0,
                   py::arg("reconnect_timeout") = 10.0, py::arg("path") = "", py::arg("file_seconds") = py::none(),
                   py::arg("keep_blocks") = true,
                   "Both sides of a call on one timeline: the system side (an output, an input or an "
                   "application, as a CaptureSession's) and a microphone (an input by id; empty for the "
                   "default), resampled to the system side's rate and clock; each frame holds the system's "
                   "channels, then the microphone's. The other arguments are a CaptureSession's");
    define_session_members(call_class);
    call_class.def_property_readonly(
        "gaps",
        [](const CallSession& session) {
            std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> gaps;
            for (const SideGap& gap : session.gaps()) gaps.emplace_back(side_name(gap.side), gap.start_frame, gap.frames);
            return gaps;
        },
        "(side, start frame, length in frames) of each stretch of one side's silence that stands for time "
        "that side lost; side is 'system' or 'microphone'");
    call_class.def("side_levels", [](CallSession& session) {
        // The binding follows the order of the returned members, system side first, and the nested
        // tuple keeps that order.
        const auto [system, microphone] = session.take_side_levels();
        return std::make_tuple(std::make_tuple(system.peak, system.rms), std::make_tuple(microphone.peak, microphone.rms));
    }, "((peak, rms) of the system side, (peak, rms) of the microphone) since the last call of side_levels()");
    call_class.def_property_readonly("system_channels", &CallSession::system_channels,
                                     "The system side's channels, the first of each frame");
    call_class.def_property_readonly("microphone_channels", &CallSession::microphone_channels,
                                     "The microphone's channels, after the system's");
    call_class.def_property_readonly("microphone_samplerate", &CallSession::microphone_sample_rate,
                                     "The microphone's own rate, before it is resampled to the system side's");
    call_class.def_property_readonly("drift_ppm", &CallSession::measured_drift_ppm,
                                     "How much faster the microphone's clock runs than the system's, in "
                                     "parts per million, as measured so far");
}

}  // namespace kelvane::bindings
