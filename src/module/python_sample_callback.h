// The target of the SampleCallback that start_with_callback installs: it hands each
// block to a Python callable as callable(bytes, sample_count, channels, sample_rate).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace kelvane::bindings {

// Holds one reference to the callable, and nothing else. Copies and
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
    // sys.unraisablehook and returns normally.
    void operator()(const float* samples, std::size_t sample_count, int channels, double sample_rate) const;

private:
    pybind11::function callable_;
};

}  // namespace kelvane::bindings
