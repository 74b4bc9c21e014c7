// A private sound server for the backend's tests, started through
// scripts/sound_server.sh (PulseAudio) with the sinks listed in
// scripts/sound_server_sinks.txt, and the fixture that gives a test program one such
// server. With KELVANE_TEST_SOUND_SERVER=pipewire in the environment the server is a
// PipeWire session instead (scripts/pipewire_server.sh, the same sinks), which clients
// reach through the same protocol.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_platform.h"

#ifndef KELVANE_SOURCE_DIR
#error "KELVANE_SOURCE_DIR must name the repository, where scripts/sound_server.sh is"
#endif

namespace kelvane::server_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Polls `condition` every millisecond until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, Clock::duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs a shell command; returns its exit status, with stdout and stderr in `output`.
inline int run_shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char chunk[512];
    std::string text;
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, got);
    int status = pclose(pipe);
    if (output) *output = text;
    return status;
}

// ---- The servers' sinks ----------------------------------------------------------

struct Sink {
    std::string name;
    std::string sample_format;  // as pacat names it
    DWORD rate = 0;
    WORD channels = 0;
    std::string channel_map;
};

// The sinks every server has, as scripts/sound_server_sinks.txt lists them; the first
// is the default output. Empty if the table cannot be read.
inline const std::vector<Sink>& sink_table() {
    static const std::vector<Sink> sinks = [] {
        std::vector<Sink> table;
        std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/scripts/sound_server_sinks.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Sink sink;
            if (!(fields >> sink.name) || sink.name[0] == '#') continue;
            fields >> sink.sample_format >> sink.rate >> sink.channels >> sink.channel_map;
            if (fields.fail()) return std::vector<Sink>();  // a line that is no sink: no table
            table.push_back(sink);
        }
        return table;
    }();
    return sinks;
}

inline const Sink& sink_named(const std::string& name) {
    for (const Sink& sink : sink_table()) {
        if (sink.name == name) return sink;
    }
    static const Sink none;
    return none;
}

inline std::string default_sink() { return sink_table().empty() ? std::string() : sink_table().front().name; }

// pacat's options for samples in the sink's own format.
inline std::string pacat_options(const Sink& sink) {
    return "--format=" + sink.sample_format + " --rate=" + std::to_string(sink.rate) +
           " --channels=" + std::to_string(sink.channels) + " --channel-map=" + sink.channel_map;
}

// ---- A private sound server ------------------------------------------------------

class SoundServer {
public:
    // Starts a server in a new directory; on failure returns null with the script's
    // output in `error`. The script prints shell assignments; the shell takes them and
    // hands back the server's address and PID.
    static std::unique_ptr<SoundServer> start(std::string* error) {
        char directory[] = "/tmp/kelvane-pulse-XXXXXX";
        if (!mkdtemp(directory)) {
            *error = "mkdtemp failed";
            return nullptr;
        }
        std::string output;
        int status = run_shell("{ assignments=$(" + script() + " start " + directory +
                                   R"() && eval "$assignments" && printf '%s\n%s\n' "$PULSE_SERVER" "$PID"; })",
                               &output);
        std::istringstream values(output);
        std::string address;
        pid_t pid = 0;
        if (status != 0 || !(values >> address >> pid)) {
            *error = script() + " start failed (status " + std::to_string(status) + "):\n" + output;
            std::filesystem::remove_all(directory);
            return nullptr;
        }
        return std::unique_ptr<SoundServer>(new SoundServer(directory, address, pid));
    }

    ~SoundServer() {
        run_shell(script() + " stop " + directory_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    const std::string& address() const { return address_; }
    const std::string& directory() const { return directory_; }

    // Runs pactl on this server; its output (stdout and stderr) in `output`.
    bool pactl(const std::string& arguments, std::string* output = nullptr) const {
        return run_shell("PULSE_SERVER=" + address_ + " pactl " + arguments, output) == 0;
    }

    // Plays a raw file into `sink`; returns once it has been played to the end. A
    // player that falls behind its latency on a busy machine has the server skip
    // what came late: long signals that must come back whole play with more.
    bool play(const std::string& sink, const std::string& pacat_format, const std::string& path,
              int latency_ms = 20) const {
        std::string output;
        int status = run_shell("PULSE_SERVER=" + address_ + " pacat --playback --raw --latency-msec=" +
                                   std::to_string(latency_ms) + " --device=" + sink + " " + pacat_format + " " + path,
                               &output);
        if (status != 0) std::fprintf(stderr, "pacat failed: %s\n", output.c_str());
        return status == 0;
    }

    // Freezes (SIGSTOP) or thaws (SIGCONT) the server: it keeps its sockets but answers nothing.
    bool freeze() const { return ::kill(pid_, SIGSTOP) == 0; }
    bool thaw() const { return ::kill(pid_, SIGCONT) == 0; }

    // SIGKILL, then waits until the process has exited, which closes its sockets.
    bool kill_hard() const {
        if (::kill(pid_, SIGKILL) != 0) return false;
        return eventually([this] { return has_exited(); }, 5s);
    }

private:
    SoundServer(std::string directory, std::string address, pid_t pid)
        : directory_(std::move(directory)), address_(std::move(address)), pid_(pid) {}

    static std::string script() {
        const char* kind = std::getenv("KELVANE_TEST_SOUND_SERVER");
        const bool pipewire = kind && std::string(kind) == "pipewire";
        return std::string("bash ") + KELVANE_SOURCE_DIR +
               (pipewire ? "/scripts/pipewire_server.sh" : "/scripts/sound_server.sh");
    }

    // Gone, or a zombie that nobody has reaped yet.
    bool has_exited() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        std::size_t name_end = line.rfind(')');
        return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
    }

    std::string directory_;
    std::string address_;
    pid_t pid_;
};

// Points libpulse at another server (or none) for one scope.
class ServerAddressOverride {
public:
    explicit ServerAddressOverride(const std::string& address) {
        if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddressOverride() {
        if (previous_) {
            setenv("PULSE_SERVER", previous_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
    }

private:
    std::optional<std::string> previous_;
};

// ---- The fixture ---------------------------------------------------------------------

// One server for the whole program, its default sink reset before each test. Tests
// that kill a server start one of their own.
class PrivateServerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = SoundServer::start(&server_error_);
        if (server_) setenv("PULSE_SERVER", server_->address().c_str(), 1);
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_FALSE(sink_table().empty()) << "scripts/sound_server_sinks.txt lists no sink";
        ASSERT_TRUE(server_) << server_error_;
        ASSERT_TRUE(server_->pactl("set-default-sink " + default_sink()));
    }

    static SoundServer& server() { return *server_; }

    static inline std::unique_ptr<SoundServer> server_;
    static inline std::string server_error_;
};

}  // namespace kelvane::server_test
