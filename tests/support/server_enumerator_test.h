// The fixture of the tests of the sound server's devices: the server's fixture, with
// the default source reset too before each test and a device enumerator on it.
#pragma once

#include <gtest/gtest.h>

#include "audio_platform.h"
#include "com_ref.h"
#include "sound_server_test.h"

namespace kelvane::test {

class ServerEnumeratorTest : public SoundServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SoundServerTest::SetUp());
        // With only null sinks, the default source is a monitor: there is no default input.
        ASSERT_TRUE(server().pactl("set-default-source " + default_sink() + ".monitor"));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                         enumerator_.put_void()));
    }

    IMMDeviceEnumerator* enumerator() const { return enumerator_.get(); }

    ComRef<IMMDeviceEnumerator> enumerator_;
};

}  // namespace kelvane::test
