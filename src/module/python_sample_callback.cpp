#include "python_sample_callback.h"

#include <exception>
#include <utility>

#include "bindings.h"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

bool interpreter_is_finalizing() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// The Python thread state of a thread that delivers blocks. A fresh thread state per
// block costs its allocation and, on its first frame, a memory mapping for its frame
// stack; keeping one for the thread's lifetime leaves only the lock hand-over.
class DeliveringThreadState {
public:
    DeliveringThreadState() = default;
    DeliveringThreadState(const DeliveringThreadState&) = delete;
    DeliveringThreadState& operator=(const DeliveringThreadState&) = delete;

    ~DeliveringThreadState() {
        // The thread is ending. Stop and the recorder's destruction wait for it
        // without holding the interpreter lock, so it can be taken to delete the
        // state; a dying interpreter takes its thread states with it.
        if (!state_ || interpreter_is_finalizing()) return;
        PyEval_RestoreThread(state_);
        PyThreadState_Clear(state_);
        PyThreadState_DeleteCurrent();
    }

    // Takes the interpreter lock in the kept thread state; false, without the lock,
    // when no thread state could be made.
    bool acquire(PyInterpreterState* interpreter) {
        if (!state_) state_ = PyThreadState_New(interpreter);
        if (!state_) return false;
        PyEval_RestoreThread(state_);
        return true;
    }

    static void release() { PyEval_SaveThread(); }

private:
    PyThreadState* state_ = nullptr;
};

thread_local DeliveringThreadState delivering_thread_state;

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

PythonSampleCallback::PythonSampleCallback(py::function callable)
    : callable_(std::move(callable)), interpreter_(PyInterpreterState_Get()) {}

PythonSampleCallback::~PythonSampleCallback() {
    // A recorder that its own capture thread had to delete (its callback dropped the
    // last reference) destroys its callback there, without the lock: take it for the
    // release, or leave the reference to a dying interpreter.
    if (!callable_ || PyGILState_Check()) return;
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
    // A thread delivers for one recording, so for the one interpreter of its callable.
    // Out of memory for a thread state, the block is not delivered: without the lock
    // nothing can be reported either.
    if (!delivering_thread_state.acquire(interpreter_)) return;
    deliver(callable_, samples, sample_count, channels, sample_rate);
    DeliveringThreadState::release();
}

}  // namespace kelvane::bindings
