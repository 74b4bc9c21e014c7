#include "python_sample_callback.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

constexpr auto shortest_time_between_reports = std::chrono::seconds(1);

// Each recorder's last recording with a callable, under the interpreter lock. Weak: the
// engine's copies of the callback own it, so a recorder gone leaves an expired entry,
// which a recorder made at the same address replaces at its first start.
std::unordered_map<const AudioRecorder*, std::weak_ptr<RaisedExceptions>>& followed_recordings() {
    static auto* recordings = new std::unordered_map<const AudioRecorder*, std::weak_ptr<RaisedExceptions>>();
    return *recordings;
}

std::string times(std::size_t count) { return std::to_string(count) + (count == 1 ? " more time" : " more times"); }

// Calls the callable with the block and reports what it raises. The lock is held.
void deliver(const py::function& callable, RaisedExceptions& raised, const float* samples, std::size_t sample_count,
             int channels, double sample_rate) {
    try {
        py::bytes block(reinterpret_cast<const char*>(samples), sample_count * sizeof(float));
        py::object count = py::reinterpret_steal<py::object>(PyLong_FromSize_t(sample_count));
        py::object channel_count = py::reinterpret_steal<py::object>(PyLong_FromLong(channels));
        py::object rate = py::reinterpret_steal<py::object>(PyFloat_FromDouble(sample_rate));
        if (!count || !channel_count || !rate) throw py::error_already_set();
        // One slot before the arguments lets the call prepend `self` for a bound
        // method without copying them into a tuple.
        PyObject* arguments[] = {nullptr, block.ptr(), count.ptr(), channel_count.ptr(), rate.ptr()};
        PyObject* result =
            PyObject_Vectorcall(callable.ptr(), arguments + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!result) throw py::error_already_set();
        Py_DECREF(result);
    } catch (py::error_already_set& error) {
        // The exception is reported like one raised in a finaliser; delivery goes on.
        error.restore();
        raised.report_or_count();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        raised.report_or_count();
    }
}

}  // namespace

void RaisedExceptions::report_or_count() {
    const auto now = std::chrono::steady_clock::now();
    if (!reported_first_) {
        reported_first_ = true;
        last_report_ = now;
        PyErr_WriteUnraisable(callable_);
        return;
    }
    if (now - last_report_ < shortest_time_between_reports) {
        ++unreported_;
        PyErr_Clear();
        return;
    }
    // This one is shown, with how many went unshown before it.
    last_report_ = now;
    if (unreported_ == 0) {
        PyErr_WriteUnraisable(callable_);
        return;
    }
    // Printed after "Exception ignored ".
    const std::string message = "(the callable raised " + times(unreported_) + " since the last report) in";
    unreported_ = 0;
    write_unraisable(message.c_str(), callable_);
}

void RaisedExceptions::report_count() {
    if (unreported_ == 0) return;
    const std::string message = "The callable raised " + times(unreported_) + " since the last report";
    unreported_ = 0;
    last_report_ = std::chrono::steady_clock::now();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(callable_);
}

void follow_raised_exceptions(const AudioRecorder& recorder, const std::shared_ptr<RaisedExceptions>& raised) {
    auto& recordings = followed_recordings();
    if (raised) {
        recordings[&recorder] = raised;
    } else {
        recordings.erase(&recorder);
    }
}

void report_raised_exceptions_after_stop(const AudioRecorder& recorder) {
    auto& recordings = followed_recordings();
    auto found = recordings.find(&recorder);
    if (found == recordings.end()) return;
    std::shared_ptr<RaisedExceptions> raised = found->second.lock();
    recordings.erase(found);
    if (raised) raised->report_count();
}

PythonSampleCallback::PythonSampleCallback(py::function callable)
    : callable_(std::move(callable)), raised_(std::make_shared<RaisedExceptions>(callable_.ptr())) {}

PythonSampleCallback::~PythonSampleCallback() {
    // A recorder that its own capture thread had to delete (its callback dropped the
    // last reference) destroys its callback there, without the lock: take it for the
    // release, or leave the reference to a dying interpreter.
    if (!callable_ || thread_holds_interpreter_lock()) return;
    if (interpreter_is_finalizing()) {
        callable_.release();
        return;
    }
    py::gil_scoped_acquire acquire;
    callable_ = py::function();
}

void PythonSampleCallback::operator()(const float* samples, std::size_t sample_count, int channels,
                                      double sample_rate) const {
    // A thread that takes the lock while the interpreter shuts down is ended or
    // blocked for good: skip the block instead.
    if (interpreter_is_finalizing()) return;
    // Each block runs in a thread state of its own, made by the acquisition and
    // deleted when it is released: nothing of Python lives on between blocks.
    py::gil_scoped_acquire acquire;
    deliver(callable_, *raised_, samples, sample_count, channels, sample_rate);
}

}  // namespace kelvane::bindings
