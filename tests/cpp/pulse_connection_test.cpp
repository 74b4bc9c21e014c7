// The connection against a private sound server: its one subscription, shared by
// several listeners (each is told the events of its kinds, and none after it left),
// and the events bound to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com_ref.h"
#include "com_substitute/event_driver.h"
#include "pulse/pulse_connection.h"
#include "sound_server.h"
#include "sound_server_test.h"

namespace {

using namespace kelvane::test;
using namespace kelvane::platform::pulse;

class RecordingListener final : public SubscriptionListener {
public:
    void on_server_event(pa_subscription_event_type_t event, std::uint32_t) override {
        facilities.push_back(event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
    }
    std::vector<int> facilities;
};

using PulseConnectionTest = SoundServerTest;

TEST_F(PulseConnectionTest, EachListenerIsToldTheEventsOfItsKinds) {
    std::shared_ptr<PulseConnection> connection;
    ASSERT_EQ(S_OK, PulseConnection::open(&connection));
    RecordingListener sinks, sink_inputs;
    MainloopLock lock(*connection);
    ASSERT_TRUE(connection->add_subscription_listener(lock, &sinks, PA_SUBSCRIPTION_MASK_SINK));
    ASSERT_TRUE(connection->add_subscription_listener(lock, &sink_inputs, PA_SUBSCRIPTION_MASK_SINK_INPUT));
    // A round trip: once the server answers a later request, it has the subscription.
    ASSERT_TRUE(connection->finish(
        lock, pa_context_get_server_info(connection->context(lock), [](pa_context*, const pa_server_info*, void*) {}, nullptr)));
    auto settle = [&](const std::vector<int>& events) {
        return connection->wait_until(lock, [&] { return !events.empty(); }, server_answer_timeout);
    };

    // A new sink: told to the sinks' listener only. (A sink input of the server's own
    // may follow it; every one it sees is a sink's.)
    std::string module;
    ASSERT_EQ(0, run_shell("pactl load-module module-null-sink sink_name=subscription_test", &module));
    ASSERT_TRUE(settle(sinks.facilities));
    ASSERT_EQ(0, run_shell("pacat --playback --raw --device=subscription_test /dev/null"));
    ASSERT_TRUE(settle(sink_inputs.facilities));
    connection->dispatch_pending(lock);
    for (int facility : sinks.facilities) EXPECT_EQ(PA_SUBSCRIPTION_EVENT_SINK, facility);
    for (int facility : sink_inputs.facilities) EXPECT_EQ(PA_SUBSCRIPTION_EVENT_SINK_INPUT, facility);

    // Once the sinks' listener has gone, the other is still told of its own.
    connection->remove_subscription_listener(lock, &sinks);
    sinks.facilities.clear();
    sink_inputs.facilities.clear();
    ASSERT_EQ(0, run_shell("pactl unload-module " + module));
    ASSERT_EQ(0, run_shell("pacat --playback --raw --device=" + default_sink() + " /dev/null"));
    ASSERT_TRUE(settle(sink_inputs.facilities));
    connection->dispatch_pending(lock);
    EXPECT_TRUE(sinks.facilities.empty());
    connection->remove_subscription_listener(lock, &sink_inputs);
}

}  // namespace

// An event bound to the connection: a thread that waits for it sleeps in the loop's
// poll, yet another thread gets the connection's lock at once for a request, and a
// SetEvent from that thread ends the wait.
TEST_F(PulseConnectionTest, AWaitOnABoundEventGivesTheLockUpAndEndsOnSetEvent) {
    std::shared_ptr<PulseConnection> connection;
    ASSERT_EQ(S_OK, PulseConnection::open(&connection));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(event);
    ASSERT_TRUE(kelvane::platform::bind_event_driver(event, connection));

    // Nothing signals it: the wait ends at its timeout.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 50));

    std::atomic<bool> waiting{false};
    DWORD waited = WAIT_FAILED;
    std::thread waiter([&] {
        waiting = true;
        waited = WaitForSingleObject(event, 60000);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }, 10s));
    std::this_thread::sleep_for(50ms);  // the waiter is asleep in the poll by now
    {
        MainloopLock lock(*connection);
        EXPECT_TRUE(connection->finish(
            lock,
            pa_context_get_server_info(connection->context(lock), [](pa_context*, const pa_server_info*, void*) {},
                                       nullptr)));
    }
    const auto signalled_at = std::chrono::steady_clock::now();
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, waited);
    // Far below the wait's own minute: it ended on the signal.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled_at, 30s);
    CloseHandle(event);
}
