// The fixture of the tests against a private sound server: one server for the whole
// program, which libpulse finds through PULSE_SERVER, its default sink reset before
// each test. Tests that kill a server start one of their own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "sound_server.h"

namespace kelvane::test {

class SoundServerTest : public testing::Test {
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

private:
    static inline std::unique_ptr<SoundServer> server_;
    static inline std::string server_error_;
};

}  // namespace kelvane::test
