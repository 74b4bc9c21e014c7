// A private sound server for the backend's tests: started through
// scripts/sound_server.sh (or scripts/pipewire_server.sh) with the sinks that
// scripts/sound_server_sinks.txt lists, the table of those sinks,, and the shell
// conveniences the tests drive it with.
#pragma once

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

namespace kelvane::test {

using namespace std::chrono_literals;

// Polls `condition` every millisecond until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::steady_clock::duration timeout) {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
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
    // Whether the servers started are PipeWire sessions (KELVANE_TEST_SOUND_SERVER).
    static bool is_pipewire() {
        const char* chosen = std::getenv("KELVANE_TEST_SOUND_SERVER");
        return chosen && std::string(chosen) == "pipewire";
    }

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
            *error = "scripts/sound_server.sh start failed (status " + std::to_string(status) + "):\n" + output;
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

    bool pactl(const std::string& arguments) const {
        return run_shell("PULSE_SERVER=" + address_ + " pactl " + arguments) == 0;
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

    // PulseAudio's by default; KELVANE_TEST_SOUND_SERVER=pipewire starts a PipeWire
    // session (pipewire-pulse) instead, whose PID is the one given back.
    static std::string script() {
        return std::string("bash ") + KELVANE_SOURCE_DIR +
               (is_pipewire() ? "/scripts/pipewire_server.sh" : "/scripts/sound_server.sh");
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

}  // namespace kelvane::test
