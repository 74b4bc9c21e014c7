// Where the time of one block's delivery to a Python callable goes. The bridge is
// taken apart into cumulative steps, each run on a thread of its own that is not a
// Python thread (as the capture thread is not) while the main thread waits without
// the interpreter lock (as a program in time.sleep does):
//
//   lock, fresh thread state      the interpreter lock taken and given back in a new
//                                 thread state made for the call (pybind11's
//                                 gil_scoped_acquire on such a thread)
//   + bytes                       the block copied into a bytes object (3840 bytes)
//   + arguments                   the int, int, float and the argument tuple
//   + call                        the no-op callable called: the whole earlier bridge
//   lock, kept thread state       the lock taken in the thread's own kept thread state
//   + bytes, arguments, call      the earlier bridge's work in a kept thread state
//   bridge (fresh state, vectorcall) the whole current bridge (PythonSampleCallback)
//
// Every step runs once per period (10 ms: the pace of delivery, so caches are as cold
// as in a recording) and, separately, back to back. Printed: median wall time and
// median thread CPU time per call, and the differences between steps.
//
// Usage: callback_bridge_bench [calls per step, default 400]
#include <pybind11/embed.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "python_sample_callback.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t sample_count = 960;  // 480 stereo frames: 10 ms at 48 kHz
constexpr int channels = 2;
constexpr double sample_rate = 48000.0;
constexpr auto period = std::chrono::milliseconds(10);

double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Step {
    const char* name;
    std::function<void()> call;
    std::vector<double> wall_ns;
    std::vector<double> cpu_ns;
};

// Runs `step` `calls` times on a new thread, every `period` from `first` (back to back
// when `paced` is false), and records each call's wall and thread CPU time.
std::thread run_step(Step& step, int calls, bool paced, Clock::time_point first) {
    return std::thread([&step, calls, paced, first] {
        Clock::time_point next = first;
        for (int i = 0; i < calls; ++i) {
            if (paced) {
                std::this_thread::sleep_until(next);
                next += period;
            }
            double cpu_before = thread_cpu_ns();
            Clock::time_point before = Clock::now();
            step.call();
            step.wall_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
            step.cpu_ns.push_back(thread_cpu_ns() - cpu_before);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 400;
    py::scoped_interpreter interpreter;
    py::function callable = py::eval("lambda *arguments: None");
    std::vector<float> samples(sample_count, 0.25f);
    const char* block = reinterpret_cast<const char*>(samples.data());
    const std::size_t block_bytes = sample_count * sizeof(float);
    kelvane::bindings::PythonSampleCallback bridge(callable);

    auto make_steps = [&] {
        std::vector<Step> steps;
        steps.push_back({"lock, fresh thread state", [] { py::gil_scoped_acquire acquire; }, {}, {}});
        steps.push_back({"+ bytes", [&] {
                             py::gil_scoped_acquire acquire;
                             py::bytes bytes(block, block_bytes);
                         }, {}, {}});
        steps.push_back({"+ arguments", [&] {
                             py::gil_scoped_acquire acquire;
                             py::bytes bytes(block, block_bytes);
                             py::tuple arguments = py::make_tuple(bytes, sample_count, channels, sample_rate);
                         }, {}, {}});
        steps.push_back({"+ call (the earlier bridge)", [&] {
                             py::gil_scoped_acquire acquire;
                             py::bytes bytes(block, block_bytes);
                             callable(bytes, sample_count, channels, sample_rate);
                         }, {}, {}});
        steps.push_back({"lock, kept thread state", [] {
                             // A thread state of the thread's own, made on the first call.
                             thread_local PyThreadState* state = PyThreadState_New(PyInterpreterState_Main());
                             PyEval_RestoreThread(state);
                             PyEval_SaveThread();
                         }, {}, {}});
        steps.push_back({"+ bytes, arguments, call (pybind11)", [&] {
                             thread_local PyThreadState* state = PyThreadState_New(PyInterpreterState_Main());
                             PyEval_RestoreThread(state);
                             {
                                 py::bytes bytes(block, block_bytes);
                                 callable(bytes, sample_count, channels, sample_rate);
                             }
                             PyEval_SaveThread();
                         }, {}, {}});
        steps.push_back({"the bridge (fresh state, vectorcall)",
                         [&] { bridge(samples.data(), sample_count, channels, sample_rate); }, {}, {}});
        return steps;
    };

    std::printf("callback_bridge: one block of %zu float samples (%zu bytes) to `lambda *arguments: None`, "
                "%d calls per step\n", sample_count, block_bytes, calls);
    for (bool paced : {true, false}) {
        std::vector<Step> steps = make_steps();
        {
            py::gil_scoped_release release;  // the main thread waits as time.sleep would
            std::vector<std::thread> threads;
            Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
            for (std::size_t i = 0; i < steps.size(); ++i) {
                // Paced steps run side by side, each offset within the period.
                threads.push_back(run_step(steps[i], calls, paced, start + period * i / steps.size()));
                if (!paced) threads.back().join();
            }
            for (std::thread& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
        std::printf("\n%s\n", paced ? "every 10 ms (as in a recording)" : "back to back");
        std::printf("  %-38s %11s %11s %13s\n", "step", "wall us", "CPU us", "step adds us");
        double previous = 0.0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            double wall = median(steps[i].wall_ns) / 1000, cpu = median(steps[i].cpu_ns) / 1000;
            if (steps[i].name[0] == '+') {
                std::printf("  %-38s %11.2f %11.2f %13.2f\n", steps[i].name, wall, cpu, wall - previous);
            } else {
                std::printf("  %-38s %11.2f %11.2f\n", steps[i].name, wall, cpu);
            }
            if (steps[i].name[0] != '+' || i + 1 == steps.size() || steps[i + 1].name[0] == '+') previous = wall;
        }
    }
    return 0;
}
