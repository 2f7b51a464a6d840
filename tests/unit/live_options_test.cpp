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
    // Puts path, name and both port lists into one string, so a single comparison also covers the
    // ports' order. Job two.json named two with inputs q:1 and q:2 gives "two.json=two <q:1 <q:2";
    // a track without ports ends after its name.
    std::string text = track.jobPath + "=" + track.name;
    for (const std::string& port : track.inPorts)
        text += " <" + port;
    for (const std::string& port : track.outPorts)
        text += " >" + port;
    return text;
}

// For a refusal, tracks must hold exactly one string, the whole error text. Otherwise it holds one
// trackOf() text per job, in command-line order.
struct CommandCase {
    const char* name;
    std::vector<const char*> arguments;
    std::string client;                 // empty: refused
    std::vector<std::string> tracks;    // or the refusal
};

class LiveCommandLines : public testing::TestWithParam<CommandCase> {};

TEST_P(LiveCommandLines, NameTheClientAndEveryTrack)
{
    // The parser gets the program's name in slot 0, as main() would, so the cases list only what
    // follows it.
    std::vector<const char*> argv = {"tarvo_live"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    LiveCommandLine command;
    std::string error;
    const bool parsed = parseLiveCommandLine(static_cast<int>(argv.size()), argv.data(), command, error);
    if (GetParam().client.empty()) {
        EXPECT_FALSE(parsed);
        // Wrapping the error in a one-element vector lets it be compared with tracks, and the full
        // wording has to match.
        EXPECT_EQ(std::vector<std::string>{error}, GetParam().tracks);
        return;
    }
    ASSERT_TRUE(parsed) << error;
    // A single job's --name also becomes the client's name ("fx"). In a rack, --name lead names
    // only the first track and the client stays tarvo_live.
    EXPECT_EQ(clientName(command), GetParam().client);
    std::vector<std::string> tracks;
    for (const LiveTrack& track : command.tracks)
        tracks.push_back(trackOf(track));
    EXPECT_EQ(tracks, GetParam().tracks);
}

// The k-th --name, --in or --out goes to the k-th job, so a lone --out reaches only the first
// track. Without a name a rack's track takes its file's name minus directory and .json, and a
// repeat gets a suffix: the second drums becomes drums_2.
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
    CommandCase{"no_job", {"--mode", "pipelined"}, "", {"expected a JOB.json"}},
    CommandCase{"isolation_unknown", {"a.json", "b.json", "--isolation", "all"}, "",
                {"--isolation takes individually, by-plugin, together or a number of chains per bridge (1..256), not all"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --map: a controller (on a channel, or any) onto a slot's parameter by name.
struct MapCase {
    const char* text;
    std::string parsed;  // "channel controller slot name"; empty: refused
};

class MidiMappings : public testing::TestWithParam<MapCase> {};

TEST_P(MidiMappings, ReadAControllerOntoASlotsParameter)
{
    MidiMapping mapping;
    std::string error;
    const bool parsed = parseMidiMapping(GetParam().text, mapping, error);
    if (GetParam().parsed.empty()) {
        EXPECT_FALSE(parsed);
        // Only the start of the advice is looked for, so the rest of the message may change
        // without breaking these cases.
        EXPECT_NE(error.find("--map takes"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(parsed) << error;
    // The name comes last because it may hold spaces itself. Channel 0 in this text stands for a
    // mapping that named no channel.
    EXPECT_EQ(std::to_string(mapping.channel) + " " + std::to_string(mapping.controller) + " " +
                  std::to_string(mapping.slot) + " " + mapping.name,
              GetParam().parsed);
}

// The accepted cases reach both controller limits, 0 and 127, and show that spaces around the name
// are dropped while those inside it stay. The refused ones step just outside the ranges
// (controller 128, channels 0 and 17) or leave out, repeat or misspell one part.
INSTANTIATE_TEST_SUITE_P(Cases, MidiMappings, testing::Values(
    MapCase{"cc 7 = 0:Master Gain", "0 7 0 Master Gain"},
    MapCase{"ch 2 cc 74 = 3:Cutoff", "2 74 3 Cutoff"},
    MapCase{"cc 0=1:Gain", "0 0 1 Gain"},
    MapCase{"  cc 127 =  2 :  Mix  ", "0 127 2 Mix"},
    MapCase{"cc 128 = 0:Gain", ""},
    MapCase{"ch 0 cc 7 = 0:Gain", ""},
    MapCase{"ch 17 cc 7 = 0:Gain", ""},
    MapCase{"cc 7 = Gain", ""},
    MapCase{"cc 7 = 0:", ""},
    MapCase{"cc 7 0:Gain", ""},
    MapCase{"ch 2 = 0:Gain", ""},
    MapCase{"cc seven = 0:Gain", ""},
    MapCase{"cc 7 cc 8 = 0:Gain", ""}));

// The controller's 0..127 spread over the whole normalised range; only a
// controller message of the mapping's number and channel is taken.
TEST(MidiMappings, SpreadTheControllerAndTakeOnlyTheirOwnMessages)
{
    // Both ends must be exact, so that a parameter can be turned fully down and fully up. In
    // between rounding is allowed: 64 gives about 0.504, not one half.
    EXPECT_EQ(controllerValue(0), 0.0f);
    EXPECT_EQ(controllerValue(127), 1.0f);
    EXPECT_FLOAT_EQ(controllerValue(64), 64.0f / 127.0f);
    // The channel is left at its default, which has to mean any channel for the checks below to
    // hold.
    MidiMapping any;
    any.controller = 7;
    MidiMapping second = any;
    second.channel = 2;
    // The status byte's low four bits count channels from 0: 0xb0 is channel 1 and 0xbf is channel
    // 16.
    EXPECT_TRUE(mappingTakes(any, 0xb0, 7));
    EXPECT_TRUE(mappingTakes(any, 0xbf, 7));
    EXPECT_FALSE(mappingTakes(any, 0xb0, 8));
    EXPECT_FALSE(mappingTakes(any, 0x90, 7));  // a note, not a controller
    // The mapping counts channels from 1, so its channel 2 matches the status byte 0xb1.
    EXPECT_TRUE(mappingTakes(second, 0xb1, 7));
    EXPECT_FALSE(mappingTakes(second, 0xb0, 7));
}

// --isolation: how the tracks share bridge processes (individually unless asked).
TEST(LiveCommandLine, TakesTheIsolation)
{
    // EXPECT_TRUE is used because ASSERT_TRUE returns without a value, which does not compile in a
    // lambda that returns one.
    auto isolationOf = [](std::vector<const char*> arguments) {
        arguments.insert(arguments.begin(), "tarvo_live");
        LiveCommandLine command;
        std::string error;
        EXPECT_TRUE(parseLiveCommandLine(static_cast<int>(arguments.size()), arguments.data(), command, error)) << error;
        return command.isolation;
    };
    EXPECT_EQ(isolationOf({"a.json"}).mode, client::Isolation::individually);
    EXPECT_EQ(isolationOf({"a.json", "--isolation", "by-plugin"}).mode, client::Isolation::byPlugin);
    EXPECT_EQ(isolationOf({"a.json", "--isolation", "together"}).mode, client::Isolation::together);
    // A plain number selects groupsOf and becomes the group size. It may exceed the number of
    // jobs, here 8 for two.
    const client::RackIsolation groups = isolationOf({"a.json", "b.json", "--isolation", "8"});
    EXPECT_EQ(groups.mode, client::Isolation::groupsOf);
    EXPECT_EQ(groups.groupSize, 8u);
}

}  // namespace
}  // namespace tarvo::live
