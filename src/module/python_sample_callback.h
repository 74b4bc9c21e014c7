// The target of the SampleCallback that start_with_callback installs: it hands each
// block to a Python callable as callable(bytes, sample_count, channels, sample_rate).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "audio_recorder.h"

namespace kelvane::bindings {

// What a callable raised. The first exception is reported through sys.unraisablehook
// with its traceback; a callable that raises for every block would print a hundred a
// second, so the later ones are counted instead, and reported with the count at most
// once a second and after the stop. Used with the interpreter lock held.
class RaisedExceptions {
public:
    explicit RaisedExceptions(PyObject* callable) : callable_(callable) {}

    // The exception is set; reports it, or counts it.
    void report_or_count();
    // Reports the count of those not reported yet, if any.
    void report_count();

private:
    PyObject* const callable_;  // borrowed: the callbacks that share this own it
    bool reported_first_ = false;
    std::chrono::steady_clock::time_point last_report_;
    std::size_t unreported_ = 0;
};

// Holds one reference to the callable, and what it raised. Copies and
// destruction happen where the engine copies and destroys its callback, with the
// interpreter lock held.
class PythonSampleCallback {
public:
    explicit PythonSampleCallback(pybind11::function callable);

    PythonSampleCallback(const PythonSampleCallback&) = default;
    PythonSampleCallback(PythonSampleCallback&&) = default;
    PythonSampleCallback& operator=(const PythonSampleCallback&) = delete;
    PythonSampleCallback& operator=(PythonSampleCallback&&) = delete;
    ~PythonSampleCallback();

    // Called on the capture thread. Takes the interpreter lock in a fresh Python
    // thread state for the call. Reports whatever the callable raises through
    // sys.unraisablehook (see RaisedExceptions) and returns normally.
    void operator()(const float* samples, std::size_t sample_count, int channels, double sample_rate) const;

    // Shared by the copies of this callback.
    const std::shared_ptr<RaisedExceptions>& raised() const { return raised_; }

private:
    pybind11::function callable_;
    std::shared_ptr<RaisedExceptions> raised_;
};

// The exceptions of the callable that `recorder`'s recording delivers to (null after a
// start without one), for the count after its stop. With the interpreter lock held.
void follow_raised_exceptions(const AudioRecorder& recorder, const std::shared_ptr<RaisedExceptions>& raised);
// After a stop: reports the count of what its callable raised and was not reported.
void report_raised_exceptions_after_stop(const AudioRecorder& recorder);

}  // namespace kelvane::bindings
