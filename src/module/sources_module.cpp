// The module _kelvane_sources: the devices that can be recorded, a recorder of a
// chosen output, input or application, and the WAV writer of any length. Its recorder
// is the same engine recorder as _kelvane_native's, given a source; its methods behave
// as that module's do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings.h"
#include "capture_session_class.h"
#include "capture_source_argument.h"
#include "endpoint_list.h"
#include "wav_file_writer_class.h"

namespace py = pybind11;

namespace {

using DeviceRow = std::tuple<std::string, std::string, std::string, bool, int, int>;

// Collects the endpoints as plain C++ values first, then copies them into tuples. The conversion
// to a Python list of tuples happens after the return, in the casters of pybind11/stl.h, when the
// interpreter lock is held again.
std::vector<DeviceRow> list_devices() {
    std::vector<kelvane::Endpoint> endpoints;
    {
        // The inner block ends the release before the rows are built. If the listing throws, the
        // guard's destructor takes the lock back before pybind11 turns the exception into a Python
        // one.
        py::gil_scoped_release release;
        endpoints = kelvane::list_endpoints();
    }
    std::vector<DeviceRow> rows;
    rows.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) {
        rows.emplace_back(endpoint.id, endpoint.name, endpoint.is_input ? "input" : "output", endpoint.is_default,
                          endpoint.sample_rate, endpoint.channels);
    }
    return rows;
}

}  // namespace

PYBIND11_MODULE(_kelvane_sources, m) {
    m.doc() = "Records a chosen output, input or application, and lists the devices";

    kelvane::bindings::install_blocking_wait();
    kelvane::bindings::stop_recordings_at_exit();

    m.def("list_devices", &list_devices,
          "Every active device as (id, name, kind, is_default, samplerate, channels), outputs first");

    // Local to this module: _kelvane_native binds the same C++ class under its own name.
    kelvane::bindings::RecorderClass recorder_class(m, "SourceRecorder", py::module_local());
    recorder_class.def(py::init([](const std::string& output_path, const std::string& kind,
                                   const std::string& device_id, std::uint32_t process_id) {
                           return std::make_unique<kelvane::AudioRecorder>(output_path, 48000, 2,
                                                                           kelvane::bindings::source_of(kind, device_id, process_id));
                       }),
                       py::arg("output_path"), py::arg("kind"), py::arg("device_id") = "", py::arg("process_id") = 0,
                       "Create a recorder of an output or input (by id; empty for the default) or of the "
                       "application with the given process id");
    kelvane::bindings::define_start(recorder_class);
    kelvane::bindings::define_start_with_callback(recorder_class);
    kelvane::bindings::define_stop(recorder_class);
    recorder_class.def("is_recording", &kelvane::AudioRecorder::is_recording, "Check if currently recording");
    recorder_class.def("application_streams", &kelvane::AudioRecorder::application_streams,
                       "How many of the application's streams are recorded now, while an application is recorded; "
                       "None otherwise, or where the system does not tell");

    kelvane::bindings::define_wav_file_writer(m);
    kelvane::bindings::define_capture_session(m);
}
