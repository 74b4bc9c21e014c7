// A module loaded into a test's sound server (a null sink, a pipe source: a device
// plugged in), unloaded at the end unless the test unloads it itself (unplugged).
#pragma once

#include <string>

#include "sound_server.h"

namespace kelvane::test {

class LoadedModule {
public:
    LoadedModule(const SoundServer& server, const std::string& arguments) : server_(server) {
        std::string output;
        if (run_shell("PULSE_SERVER=" + server.address() + " pactl load-module " + arguments, &output) == 0) {
            index_ = output.substr(0, output.find_first_of("\r\n"));
        } else {
            error_ = output;
        }
    }
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return !index_.empty(); }
    const std::string& error() const { return error_; }

    bool unload() {
        if (index_.empty()) return false;
        bool unloaded = server_.pactl("unload-module " + index_);
        index_.clear();
        return unloaded;
    }

private:
    const SoundServer& server_;
    std::string index_;
    std::string error_;
};

}  // namespace kelvane::test
