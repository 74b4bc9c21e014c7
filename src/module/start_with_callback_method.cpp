// start_with_callback(): every captured block goes to a Python callable, called on the
// capture thread as callable(bytes, sample_count, channels, sample_rate).
#include <pybind11/pybind11.h>

#include "bindings.h"
#include "python_sample_callback.h"

namespace py = pybind11;

namespace kelvane::bindings {

void define_start_with_callback(RecorderClass& recorder_class) {
    recorder_class.def(
        "start_with_callback",
        [](AudioRecorder& recorder, const py::function& callback) {
            PythonSampleCallback python_callback{callback};
            std::shared_ptr<RaisedExceptions> raised = python_callback.raised();
            SampleCallback sample_callback(std::move(python_callback));
            {
                // Moved into the recorder without the interpreter lock: a move takes no
                // new reference. The callable it replaces takes the lock when it goes.
                py::gil_scoped_release release;
                recorder.start(std::move(sample_callback));
            }
            follow_raised_exceptions(recorder, raised);
        },
        py::arg("callback"),
        "Start recording with a callback function that receives (bytes, sample_count, channels, sample_rate)");
}

}  // namespace kelvane::bindings
