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

}  // namespace
}  // namespace tarvo
