// The list of devices against the fake backend: ids, names, kinds, defaults and
// formats as the system reports them, what is left out, and what is given back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "endpoint_list.h"
#include "platform_probes.h"
#include "recording_fixture.h"

namespace kelvane {
namespace {

using fake::Op;

using Row = std::tuple<std::string, std::string, bool, bool, std::int32_t, std::int32_t>;

// Tuples already compare and print, so one EXPECT_EQ checks a whole listing, its order and length
// included. Swapping the two neighbouring bools, or rate and channels, would still compile.
std::vector<Row> rows_of(const std::vector<Endpoint>& endpoints) {
    std::vector<Row> rows;
    for (const Endpoint& endpoint : endpoints) {
        rows.emplace_back(endpoint.id, endpoint.name, endpoint.is_input, endpoint.is_default, endpoint.sample_rate,
                          endpoint.channels);
    }
    return rows;
}

class EndpointList : public ::testing::Test {
protected:
    void SetUp() override {
        // Outputs and inputs are interleaved, so a listing in the given order would not pass for
        // outputs first. The last two arguments set the default output and the default input;
        // neither is the first of its kind, so marking the first would show.
        fake_.set_endpoints(
            {{u"{0.0.0.00000000}.{speakers}", u"Speakers", eRender,
              fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)},
             {u"{0.0.1.00000000}.{mic}", u"Microphone \u00e9\u20ac", eCapture,
              fake::format_block(WAVE_FORMAT_PCM, 1, 16000, 16)},
             {u"{0.0.0.00000000}.{headphones}", u"Kopfh\u00f6rer", eRender,
              fake::extensible_format_block(6, 44100, 16, WAVE_FORMAT_PCM)},
             {u"{0.0.0.00000000}.{gone}", u"Gone", eRender, fake::format_block(WAVE_FORMAT_PCM, 2, 48000, 16)},
             {u"{0.0.0.00000000}.{unnamed}", u"", eRender, fake::format_block(WAVE_FORMAT_PCM, 2, 96000, 32)},
             {u"{0.0.1.00000000}.{line}", u"Line in \U0001F3B5", eCapture,
              fake::format_block(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32)}},
            u"{0.0.0.00000000}.{headphones}", u"{0.0.1.00000000}.{line}");
    }

    fake::FakeAudio fake_;
};

TEST_F(EndpointList, ListsOutputsThenInputsWithNamesDefaultsAndFormats) {
    // The third output cannot tell its format (it went away while listed).
    fake_.fail(Op::GetMixFormat, 3);
    const long blocks_before = probe::task_memory_blocks_outstanding();
    const int depth_before = probe::apartment_depth();

    const std::vector<Endpoint> endpoints = list_endpoints();

    // {gone} is left out without failing the list, and {unnamed} gets its id for a name. The
    // UTF-16 names are expected as UTF-8: U+20AC becomes E2 82 AC, and U+1F3B5, a surrogate pair,
    // becomes F0 9F 8E B5.
    EXPECT_EQ(rows_of(endpoints),
              (std::vector<Row>{
                  {"{0.0.0.00000000}.{speakers}", "Speakers", false, false, 48000, 2},
                  {"{0.0.0.00000000}.{headphones}", "Kopfh\xC3\xB6rer", false, true, 44100, 6},
                  {"{0.0.0.00000000}.{unnamed}", "{0.0.0.00000000}.{unnamed}", false, false, 96000, 2},
                  {"{0.0.1.00000000}.{mic}", "Microphone \xC3\xA9\xE2\x82\xAC", true, false, 16000, 1},
                  {"{0.0.1.00000000}.{line}", "Line in \xF0\x9F\x8E\xB5", true, true, 44100, 2},
              }));
    EXPECT_EQ(fake_.call_count(Op::EnumAudioEndpoints), 2);
    EXPECT_EQ(probe::task_memory_blocks_outstanding(), blocks_before) << "ids, names and formats freed";
    EXPECT_EQ(probe::apartment_depth(), depth_before) << "COM left as it was joined";
    EXPECT_EQ(fake_.alive(), std::vector<std::string>{});
    // alive() alone would not tell a balanced release from one too many.
    EXPECT_EQ(fake_.over_releases(), 0);
}

TEST_F(EndpointList, NoDefaultDeviceMarksNone) {
    // The lookup has to fail for both kinds, as SetUp gives a default output and a default input.
    fake_.fail(Op::GetDefaultAudioEndpoint, 0, fake::fake_not_found);
    const std::vector<Endpoint> endpoints = list_endpoints();
    // Six, because {gone} reports its format here; the check also keeps the loop below from
    // passing on an empty list.
    ASSERT_EQ(endpoints.size(), 6u);
    for (const Endpoint& endpoint : endpoints) EXPECT_FALSE(endpoint.is_default) << endpoint.id;
    EXPECT_EQ(fake_.alive(), std::vector<std::string>{});
}

// The nth call of op, counted from 1, is made to fail, and list_endpoints() must then throw
// exactly this message. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct ListFailure {
    const char* name;
    Op op;
    int nth;
    std::string message;
};

// EndpointList already derives from Test, so WithParamInterface adds just the parameter;
// TestWithParam would bring in a second Test base.
class EndpointListFailures : public EndpointList, public ::testing::WithParamInterface<ListFailure> {};

TEST_P(EndpointListFailures, ThrowAndGiveEverythingBack) {
    fake_.fail(GetParam().op, GetParam().nth);
    const long blocks_before = probe::task_memory_blocks_outstanding();
    try {
        list_endpoints();
        // ADD_FAILURE does not leave the function, so the balance checks below still run.
        ADD_FAILURE() << "listed";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    EXPECT_EQ(probe::task_memory_blocks_outstanding(), blocks_before);
    EXPECT_EQ(fake_.alive(), std::vector<std::string>{});
    EXPECT_EQ(fake_.over_releases(), 0);
}

// In the inputs case the first enumeration has already succeeded, so what it handed out must be
// released while the error propagates.
INSTANTIATE_TEST_SUITE_P(
    Each, EndpointListFailures,
    ::testing::Values(ListFailure{"enumerator", Op::CoCreateInstance, 1, "Failed to create device enumerator"},
                      ListFailure{"outputs", Op::EnumAudioEndpoints, 1, "Failed to list audio devices"},
                      ListFailure{"inputs", Op::EnumAudioEndpoints, 2, "Failed to list audio devices"}),
    [](const ::testing::TestParamInfo<ListFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane
