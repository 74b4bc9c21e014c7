#include "python_sample_callback.h"

#include <exception>
#include <utility>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

bool interpreter_is_finalizing() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// Calls the callable with the block and reports what it raises. The lock is held.
void deliver(const py::function& callable, const float* samples, std::size_t sample_count, int channels,
             double sample_rate) {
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
        error.discard_as_unraisable(callable);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        PyErr_WriteUnraisable(callable.ptr());
    }
}

}  // namespace

PythonSampleCallback::PythonSampleCallback(py::function callable) : callable_(std::move(callable)) {}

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
    deliver(callable_, samples, sample_count, channels, sample_rate);
}

}  // namespace kelvane::bindings
