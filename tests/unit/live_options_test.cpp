// tarvo_live's command line: one job as before, several as a rack whose
// tracks are named after their job files or the k-th --name.
#include "live_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::live {
namespace {

// A track as "JOB=NAME <in <in >out >out", for the table.
std::string trackOf(const LiveTrack& track)
{
    std::string text = track.jobPath + "=" + track.name;
    for (const std::string& port : track.inPorts)
        text += " <" + port;
    for (const std::string& port : track.outPorts)
        text += " >" + port;
    return text;
}

struct CommandCase {
    const char* name;
    std::vector<const char*> arguments;
    std::string client;                 // empty: refused
    std::vector<std::string> tracks;    // or the refusal
};

class LiveCommandLines : public testing::TestWithParam<CommandCase> {};

TEST_P(LiveCommandLines, NameTheClientAndEveryTrack)
{
    std::vector<const char*> argv = {"tarvo_live"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    LiveCommandLine command;
    std::string error;
    const bool parsed = parseLiveCommandLine(static_cast<int>(argv.size()), argv.data(), command, error);
    if (GetParam().client.empty()) {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(std::vector<std::string>{error}, GetParam().tracks);
        return;
    }
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(clientName(command), GetParam().client);
    std::vector<std::string> tracks;
    for (const LiveTrack& track : command.tracks)
        tracks.push_back(trackOf(track));
    EXPECT_EQ(tracks, GetParam().tracks);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveCommandLines, testing::Values(
    CommandCase{"one_job_as_before", {"master.json", "--in", "a:1,a:2"}, "tarvo_live",
                {"master.json=tarvo_live <a:1 <a:2"}},
    CommandCase{"one_job_named", {"master.json", "--name", "fx"}, "fx", {"master.json=fx"}},
    CommandCase{"rack_named_after_its_jobs_made_unique",
                {"a/drums.json", "b/drums.json", "bass", "--out", "x:1,x:2"}, "tarvo_live",
                {"a/drums.json=drums >x:1 >x:2", "b/drums.json=drums_2", "bass=bass"}},
    CommandCase{"rack_names_and_ports_by_position",
                {"one.json", "two.json", "--name", "lead", "--in", "p:1,p:2", "--in", "q:1,q:2"}, "tarvo_live",
                {"one.json=lead <p:1 <p:2", "two.json=two <q:1 <q:2"}},
    CommandCase{"more_names_than_jobs", {"one.json", "--name", "a", "--name", "b"}, "",
                {"more --name, --in or --out than jobs"}},
    CommandCase{"no_job", {"--mode", "pipelined"}, "", {"expected a JOB.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::live
