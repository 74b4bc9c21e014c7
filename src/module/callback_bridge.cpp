// start_with_callback(): every captured block goes to a Python callable, called on the
// capture thread as callable(bytes, sample_count, channels, sample_rate).
#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

bool interpreter_is_finalizing() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// The target of the SampleCallback: holds one reference to the callable. Copies and
// destruction happen where the engine copies and destroys its callback, with the
// interpreter lock held.
class PythonSampleCallback {
public:
    explicit PythonSampleCallback(py::function callable) : callable_(std::move(callable)) {}

    PythonSampleCallback(const PythonSampleCallback&) = default;
    PythonSampleCallback(PythonSampleCallback&&) = default;
    PythonSampleCallback& operator=(const PythonSampleCallback&) = delete;
    PythonSampleCallback& operator=(PythonSampleCallback&&) = delete;

    ~PythonSampleCallback() {
        // A recorder that its own capture thread had to delete (its callback dropped
        // the last reference) destroys its callback there, without the lock: take it
        // for the release, or leave the reference to a dying interpreter.
        if (!callable_ || PyGILState_Check()) return;
        if (interpreter_is_finalizing()) {
            callable_.release();
            return;
        }
        py::gil_scoped_acquire acquire;
        callable_ = py::function();
    }

    void operator()(const float* samples, std::size_t sample_count, int channels, double sample_rate) const {
        // A thread that takes the lock while the interpreter shuts down is ended or
        // blocked for good: skip the block instead.
        if (interpreter_is_finalizing()) return;
        py::gil_scoped_acquire acquire;
        try {
            py::bytes block(reinterpret_cast<const char*>(samples), sample_count * sizeof(float));
            callable_(block, sample_count, channels, sample_rate);
        } catch (py::error_already_set& error) {
            // The exception is reported like one raised in a finaliser; delivery goes on.
            error.discard_as_unraisable(callable_);
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            PyErr_WriteUnraisable(callable_.ptr());
        }
    }

private:
    py::function callable_;
};

}  // namespace

void define_start_with_callback(RecorderClass& recorder_class) {
    recorder_class.def(
        "start_with_callback",
        [](AudioRecorder& recorder, const py::function& callback) {
            SampleCallback sample_callback(PythonSampleCallback{callback});
            // Moved into the recorder without the interpreter lock: a move takes no new
            // reference. The callable it replaces takes the lock when it goes.
            py::gil_scoped_release release;
            recorder.start(std::move(sample_callback));
        },
        py::arg("callback"),
        "Start recording with a callback function that receives (bytes, sample_count, channels, sample_rate)");
}

}  // namespace kelvane::bindings
