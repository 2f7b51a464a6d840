// Which Wine lets a Windows program wait on the host's futex itself: the
// version text decides, and anything that does not read as a version is
// the safe side.
#include "platform/wine_version.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(WineVersion, BeforeElevenFiveAllowsHostSystemCalls)
{
    const struct {
        const char* text;
        bool allowed;
    } cases[] = {
        {"8.0", true},          {"9.0-rc3", true},   {"10.2 (Staging)", true}, {"11.4", true},
        {"11", true},           {"11.5", false},     {"11.10", false},         {"12.0", false},
        {"100.0", false},       {"", false},         {"wine-8.0", false},      {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wineAllowsHostSystemCalls(c.text), c.allowed) << (c.text != nullptr ? c.text : "(null)");
}

// The version allows, then the harmless probe decides, and only then;
// TARVO_WINE_FUTEX forces either way without a probe.
bool probedTrue()
{
    return true;
}
bool probedFalse()
{
    return false;
}
bool neverProbed()
{
    ADD_FAILURE() << "probed where nothing else allowed it";
    return true;
}

TEST(WineVersion, TheHostFutexIsTakenOnlyWhereAProbeShowedTheKernelAnswers)
{
    const struct {
        const char* setting;
        const char* version;
        bool (*probe)();
        bool chosen;
    } cases[] = {
        {nullptr, "8.0", probedTrue, true},          {nullptr, "8.0", probedFalse, false},
        {nullptr, "10.2 (Staging)", probedFalse, false}, {nullptr, "11.5", neverProbed, false},
        {nullptr, "wine-8.0", neverProbed, false},  {nullptr, nullptr, neverProbed, false},
        {"0", "8.0", neverProbed, false},           {"1", "12.0", neverProbed, true},
        {"1", "8.0", neverProbed, true},            {"", "8.0", probedTrue, true},
        {"yes", "8.0", probedFalse, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseHostFutex(c.setting, c.version, c.probe), c.chosen)
            << (c.setting != nullptr ? c.setting : "(unset)") << " " << (c.version != nullptr ? c.version : "(null)");
}

}  // namespace
}  // namespace tarvo
