// LV2 plug-ins end to end (Linux): tarvo_render through the real bridge
// with Debian's LV2 collections (zam-plugins, mda-lv2, swh-lv2) and the
// DPF test gain built as LV2, and tarvo_preset's states.
#include "bridge_support.h"
#include "client/group_session.h"
#include "environment_setting.h"
#include "juce_support.h"
#include "platform/engine_side.h"
#include "wav_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

namespace tarvo {
namespace {

using namespace testing_support;

constexpr int frames = 48000;

std::string dpfGainLv2()
{
    return std::string(TARVO_TEST_LV2_DIR) + "/TarvoDpfGain.lv2";
}

struct Rendered {
    BridgeRun run;
    juce::AudioBuffer<float> output;
};

class Lv2 : public testing::Test {
protected:
    TempDir dir;
    juce::AudioBuffer<float> input = writeNoiseWav(in("in.wav"), 2, frames, 48000.0, 0.1f);

    std::string in(const std::string& name) const { return (dir.path / name).string(); }

    // Renders `chain` (the fx_chain array's text) over in.wav.
    Rendered render(const std::string& name, const std::string& chain, std::vector<std::string> options = {})
    {
        const std::string job = dir.write(name + ".json", R"({"fx_chain": )" + chain + "}");
        std::vector<std::string> arguments = {job, in("in.wav"), in(name + ".wav")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Rendered rendered;
        rendered.run = runProgram(TARVO_RENDER_PATH, arguments);
        if (rendered.run.exit.exitCode == 0)
            rendered.output = readWav(in(name + ".wav"));
        return rendered;
    }
};

float largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return INFINITY;
    float largest = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max(largest, std::abs(a.getSample(c, i) - b.getSample(c, i)));
    return largest;
}

bool saidLine(const BridgeRun& run, const std::string& pattern)
{
    const std::regex wanted(pattern);
    return std::any_of(run.lines.begin(), run.lines.end(),
                       [&](const std::string& line) { return std::regex_search(line, wanted); });
}

struct ZamCase {
    const char* name;
    const char* parameters;  // the same in both formats, in the plug-in's units
};

class ZamInBothFormats : public Lv2, public testing::WithParamInterface<ZamCase> {};

// Zam's LV2 build (named by URI, and by bundle) sounds as its VST3 build,
// with the same parameters set by name, latency compensated alike.
TEST_P(ZamInBothFormats, SoundTheSame)
{
    const ZamCase& zam = GetParam();
    const std::string name = zam.name;
    const std::string parameters = std::string(R"(, "parameters": )") + zam.parameters + "}]";
    const Rendered vst3 =
        render("vst3", R"([{"type": "vst3", "path": "/usr/lib/vst3/)" + name + R"(.vst3")" + parameters);
    ASSERT_EQ(vst3.run.exit.exitCode, 0) << testing::PrintToString(vst3.run.lines);
    ASSERT_NE(vst3.run.lines.back().find("1 of 1 plug-ins loaded"), std::string::npos) << vst3.run.lines.back();
    // "latency N samples compensated, 1 of 1 plug-ins loaded", without the output's name.
    auto latencyOf = [](const std::string& summary) {
        const std::size_t from = summary.find("latency ");
        return summary.substr(from, summary.find(" -> ") - from);
    };
    const std::string latency = latencyOf(vst3.run.lines.back());
    for (const std::string& path : {"urn:zamaudio:" + name, "/usr/lib/lv2/" + name + ".lv2"}) {
        const Rendered lv2 = render("lv2", R"([{"type": "lv2", "path": ")" + path + R"(")" + parameters);
        ASSERT_EQ(lv2.run.exit.exitCode, 0) << testing::PrintToString(lv2.run.lines);
        EXPECT_EQ(lv2.run.lines.size(), 1u) << "no line of the bridge's: " << testing::PrintToString(lv2.run.lines);
        EXPECT_EQ(latencyOf(lv2.run.lines.back()), latency) << path;
        EXPECT_LE(largestDifference(lv2.output, vst3.output), 1e-5f) << path;
        EXPECT_GT(largestDifference(lv2.output, input), 1e-3f) << path << ": the plug-in did something";
    }
}

INSTANTIATE_TEST_SUITE_P(Zam, ZamInBothFormats, testing::Values(
    ZamCase{"ZaMaximX2", R"({"Threshold": -30, "Release": 40})"},
    ZamCase{"ZamCompX2", R"({"Threshold": -30, "Ratio": 6, "Makeup": 3})"},
    ZamCase{"ZamEQ2", R"({"Boost/Cut 1": 9, "Frequency 1": 1200, "Boost/Cut H": -6})"}),
    [](const auto& info) { return std::string(info.param.name); });

// mda-lv2's Detune, one plug-in of a bundle of many: a factory preset by
// its label or its URI sounds as its values set as parameters; a preset it
// does not have is said and costs nothing else.
TEST_F(Lv2, AFactoryPresetByLabelOrUriIsItsValues)
{
    const std::string detune = R"("type": "lv2", "path": "/usr/lib/lv2/mda.lv2", "uri": "http://drobilla.net/plugins/mda/Detune")";
    const Rendered byValues = render("values", "[{" + detune + R"(, "parameters": {"Detune": 0.8, "Mix": 0.7}}])");
    ASSERT_EQ(byValues.run.exit.exitCode, 0) << testing::PrintToString(byValues.run.lines);
    const Rendered plain = render("plain", "[{" + detune + "}]");
    EXPECT_GT(largestDifference(plain.output, byValues.output), 1e-3f);
    for (const char* preset : {"Out Of Tune", "http://drobilla.net/plugins/mda/presets#Detune-out-of-tune"}) {
        const Rendered byPreset = render("preset", "[{" + detune + R"(, "preset": ")" + preset + R"("}])");
        ASSERT_EQ(byPreset.run.exit.exitCode, 0) << testing::PrintToString(byPreset.run.lines);
        EXPECT_EQ(byPreset.run.lines.size(), 1u) << testing::PrintToString(byPreset.run.lines);
        EXPECT_EQ(largestDifference(byPreset.output, byValues.output), 0.0f) << preset;
    }
    const Rendered unknown = render("unknown", "[{" + detune + R"(, "preset": "Nope"}])", {"--quiet", "--allow-missing"});
    EXPECT_EQ(unknown.run.exit.exitCode, 0) << testing::PrintToString(unknown.run.lines);
    EXPECT_TRUE(saidLine(unknown.run, R"(^tarvo_bridge: \[TarvoEngine\] slot 0 preset "Nope": no such preset$)"))
        << testing::PrintToString(unknown.run.lines);
    EXPECT_EQ(largestDifference(unknown.output, plain.output), 0.0f);
}

// swh-lv2's look-ahead limiter of fixed latency, below its limit, only
// delays: compensated, the output is the input where it stands. (Its
// sibling of variable latency, and swh's DJ EQ, leak memory of their own,
// which the sanitizer suite would take for the bridge's.)
TEST_F(Lv2, ALookAheadLimitersLatencyIsCompensated)
{
    const Rendered limited = render("limited", R"j([{"type": "lv2", "path": "http://plugin.org.uk/swh-plugins/lookaheadLimiterConst",
                                                    "parameters": {"Limit (dB)": 0}}])j");
    ASSERT_EQ(limited.run.exit.exitCode, 0) << testing::PrintToString(limited.run.lines);
    std::smatch latency;
    const std::string summary = limited.run.lines.back();
    ASSERT_TRUE(std::regex_search(summary, latency, std::regex("latency ([0-9]+) samples compensated"))) << summary;
    EXPECT_GT(std::stoi(latency[1]), 0);
    // Past the first latency's worth, where the look-ahead had the input.
    const int settled = std::stoi(latency[1]);
    float largest = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = settled; i < frames - settled; ++i)
            largest = std::max(largest, std::abs(limited.output.getSample(c, i) - input.getSample(c, i)));
    EXPECT_LE(largest, 1e-4f);
}

// The DPF test gain as LV2 beside the JUCE test gain as VST3, in either
// order: exactly the product of both gains.
TEST_F(Lv2, AChainOfBothFormatsIsExact)
{
    const std::string preset = makePresetBase64(testGainBundle(), {{"Gain", 0.125f}});  // 0.5
    const std::string vst3 = R"({"type": "vst3", "path": ")" + testGainBundle() + R"(", "preset_b64": ")" + preset + R"("})";
    const std::string lv2 = R"({"type": "lv2", "path": ")" + dpfGainLv2() + R"(", "parameters": {"Gain": 0.25}})";
    for (const std::string& chain : {"[" + vst3 + ", " + lv2 + "]", "[" + lv2 + ", " + vst3 + "]"}) {
        const Rendered both = render("both", chain);
        ASSERT_EQ(both.run.exit.exitCode, 0) << testing::PrintToString(both.run.lines);
        EXPECT_NE(both.run.lines.back().find("2 of 2 plug-ins loaded"), std::string::npos) << both.run.lines.back();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ(both.output.getSample(c, i), input.getSample(c, i) * 0.125f) << chain << " " << c << " " << i;
    }
}

// Automation of an LV2 port: the value at each block's first frame, so a
// jump at 0.5 s lands at the first block boundary after it (frame 24064
// with blocks of 256).
TEST_F(Lv2, AutomationReachesAPortAtEveryBlock)
{
    const Rendered stepped = render("stepped", R"([{"type": "lv2", "path": ")" + dpfGainLv2() +
                                                    R"(", "automation": {"Gain": [[0, 0.5], [0.5, 0.5], [0.5, 1]]}}])");
    ASSERT_EQ(stepped.run.exit.exitCode, 0) << testing::PrintToString(stepped.run.lines);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(stepped.output.getSample(c, i), input.getSample(c, i) * (i < 24064 ? 0.5f : 1.0f)) << c << " " << i;
}

// tarvo_preset's --help (and -h) is the usage line, never a plug-in path
// that does not load; no argument at all is a usage error.
TEST(TarvoPreset, HelpPrintsTheUsage)
{
    const std::string usage =
        "usage: tarvo_preset BUNDLE.vst3|BUNDLE.lv2|LV2-URI [--uri URI] [NAME=VALUE ...]\n";
    for (const char* help : {"--help", "-h"}) {
        const BridgeRun run = runProgram(TARVO_PRESET_PATH, {help});
        EXPECT_EQ(run.exit.exitCode, 0) << help;
        EXPECT_EQ(run.output, usage) << help;
        EXPECT_TRUE(run.lines.empty()) << testing::PrintToString(run.lines);
    }
    const BridgeRun bare = runProgram(TARVO_PRESET_PATH, {});
    EXPECT_EQ(bare.exit.exitCode, 1);
    EXPECT_EQ(bare.lines, std::vector<std::string>{usage.substr(0, usage.size() - 1)});
}

// tarvo_preset's state of an LV2 plug-in restores its sound; a state of
// another plug-in, or one that is no state, is refused and said.
TEST_F(Lv2, AStateFromTarvoPresetRestoresTheSound)
{
    const BridgeRun made = runProgram(TARVO_PRESET_PATH, {"urn:zamaudio:ZamCompX2", "Threshold=-30", "Ratio=6"});
    ASSERT_EQ(made.exit.exitCode, 0) << made.output;
    const std::string state = made.output.substr(0, made.output.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(state.empty());
    const Rendered byValues = render("values", R"([{"type": "lv2", "path": "urn:zamaudio:ZamCompX2",
                                                  "parameters": {"Threshold": -30, "Ratio": 6}}])");
    const Rendered byState = render("state", R"([{"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "preset_b64": ")" +
                                                 state + R"("}])", {"--verbose"});
    ASSERT_EQ(byState.run.exit.exitCode, 0) << testing::PrintToString(byState.run.lines);
    EXPECT_TRUE(saidLine(byState.run, R"(\[TarvoEngine\] slot 0 preset applied$)")) << testing::PrintToString(byState.run.lines);
    EXPECT_EQ(largestDifference(byState.output, byValues.output), 0.0f);

    const std::string notAState = juce::Base64::toBase64("not a state").toStdString();
    for (const std::string& refused : {state, notAState}) {
        const Rendered other = render("other", R"([{"type": "lv2", "path": "urn:zamaudio:ZaMaximX2", "preset_b64": ")" +
                                                   refused + R"("}])", {"--quiet"});
        EXPECT_EQ(other.run.exit.exitCode, 4) << testing::PrintToString(other.run.lines);
        EXPECT_TRUE(saidLine(other.run, R"(^tarvo_bridge: \[TarvoEngine\] slot 0 preset FAILED$)"))
            << testing::PrintToString(other.run.lines);
    }
}

std::string textOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// JUCE's LV2 hosting keeps LV2's own vocabulary bundles in a temporary
// folder while it lives: a bridge that crashes leaves its folder behind,
// and the next process that hosts LV2 removes it.
TEST_F(Lv2, ABridgeThatCrashedLeavesNoTemporaryFolderForLong)
{
    const TempDir temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path.string().c_str());
    const std::string lv2 = R"({"type": "lv2", "path": ")" + dpfGainLv2() + R"("})";
    const std::string crashing = R"({"type": "vst3", "path": ")" + testGainBundle() + R"("})";
    writeNoiseWav(in("marked.wav"), 2, 4800);
    juce::AudioBuffer<float> marked = readWav(in("marked.wav"));
    marked.setSample(0, 1000, 12345.0f);  // the JUCE test gain's crash marker
    writeWav(in("marked.wav"), marked, 48000.0);
    const std::string job = dir.write("crash.json", R"({"fx_chain": [)" + crashing + ", " + lv2 + "]}");
    const BridgeRun crashed = runProgram(TARVO_RENDER_PATH, {job, in("marked.wav"), in("crashed.wav"), "--quiet"});
    ASSERT_NE(crashed.exit.exitCode, 0) << testing::PrintToString(crashed.lines);
    const std::vector<std::string> left = entriesOf(temporary.path);
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    EXPECT_EQ(left[0].rfind("tarvo_lv2_", 0), 0u) << left[0];

    const Rendered clean = render("clean", "[" + lv2 + "]");
    ASSERT_EQ(clean.run.exit.exitCode, 0) << testing::PrintToString(clean.run.lines);
    EXPECT_TRUE(entriesOf(temporary.path).empty()) << testing::PrintToString(entriesOf(temporary.path));
}

// Another user's folders planted under the name an earlier version used
// (tarvo_lv2_PID) for the pids that come next, open to all (0777) and each
// holding a file: a render that hosts LV2 takes none of them, removes none,
// and leaves nothing of its own.
TEST_F(Lv2, FoldersPlantedInTheTemporaryFolderAreNeitherTakenNorRemoved)
{
    if (currentUserId() != 0)
        GTEST_SKIP() << "another user's folders are planted as root";
    const TempDir temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path.string().c_str());
    std::ifstream lastPidFile("/proc/sys/kernel/ns_last_pid");
    long lastPid = 0;
    ASSERT_TRUE(lastPidFile >> lastPid);
    std::vector<std::filesystem::path> planted;
    for (long pid = lastPid + 1; pid <= lastPid + 300; ++pid) {
        const std::filesystem::path folder = temporary.path / ("tarvo_lv2_" + std::to_string(pid));
        std::filesystem::create_directory(folder);
        std::ofstream(folder / "planted.txt") << "not yours";
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((folder / "planted.txt").c_str(), 65534, 65534), 0);
        planted.push_back(folder);
    }
    const Rendered run = render("planted", R"([{"type": "lv2", "path": ")" + dpfGainLv2() + R"(", "parameters": {"Gain": 0.25}}])");
    ASSERT_EQ(run.run.exit.exitCode, 0) << testing::PrintToString(run.run.lines);
    EXPECT_EQ(run.output.getSample(0, 100), input.getSample(0, 100) * 0.25f);
    for (const std::filesystem::path& folder : planted) {
        ASSERT_TRUE(std::filesystem::exists(folder / "planted.txt")) << folder;
        ASSERT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "planted.txt") << folder;
    }
    EXPECT_EQ(entriesOf(temporary.path).size(), planted.size()) << "a folder of the render's own was left";
}

// A group bridge whose members all host LV2 plug-ins: one hosting for the
// process, in one folder of its own that only this user may enter (JUCE's
// vocabulary bundles inside, once), gone with the bridge.
TEST_F(Lv2, AGroupBridgeHostsLv2OnceInAPrivateFolder)
{
    const TempDir temporary;
    const EnvironmentSetting tmpdir("TMPDIR", temporary.path.string().c_str());
    const std::string job = dir.write("member.json", R"({"fx_chain": [{"type": "lv2", "path": ")" + dpfGainLv2() + R"("}]})");
    std::vector<std::unique_ptr<client::Session>> members;
    std::vector<client::Session*> sessions;
    for (int i = 0; i < 3; ++i) {
        members.push_back(std::make_unique<client::Session>());
        sessions.push_back(members.back().get());
    }
    client::GroupSession group;
    client::GroupOptions options;
    options.bridgePath = bridgePath();
    options.jobPaths = {job, job, job};
    const client::SessionOpened opened = client::openGroupSession(group, sessions, options);
    ASSERT_TRUE(opened) << opened.error;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(client::memberReady(group, i));
    // (The group file and the members' job copies are there too.)
    std::vector<std::string> folders = entriesOf(temporary.path);
    std::erase_if(folders, [](const std::string& name) { return name.rfind("tarvo_lv2_", 0) != 0; });
    ASSERT_EQ(folders.size(), 1u) << testing::PrintToString(entriesOf(temporary.path));
    EXPECT_EQ(folders[0].rfind("tarvo_lv2_" + std::to_string(group.bridge.child.pid) + "_", 0), 0u) << folders[0];
    const std::filesystem::path own = temporary.path / folders[0];
    EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(entriesOf(own).size(), 1u) << "formats made: " << testing::PrintToString(entriesOf(own));
    EXPECT_EQ(client::closeGroupSession(group).exitCode, 0);
    EXPECT_TRUE(entriesOf(temporary.path).empty()) << testing::PrintToString(entriesOf(temporary.path));
}

// A developer's build of a bundle beside the installed release of the same
// plug-in URI (here in ~/.lv2): named by its path, the build is what loads,
// what sounds and what the scanner describes; named by URI, the release.
// A build of an older version than the release is refused, saying why.
TEST_F(Lv2, ABundleNamedByItsPathIsThatBundle)
{
    const TempDir home;
    const EnvironmentSetting homeSetting("HOME", home.path.string().c_str());
    std::filesystem::create_directories(home.path / ".lv2");
    std::filesystem::copy(dpfGainLv2(), home.path / ".lv2" / "TarvoDpfGain.lv2", std::filesystem::copy_options::recursive);
    auto build = [&](const std::string& folder, const std::string& version) -> std::string {
        const std::filesystem::path bundle = dir.path / folder / "TarvoDpfGain.lv2";
        std::filesystem::create_directories(bundle.parent_path());
        std::filesystem::copy(dpfGainLv2(), bundle, std::filesystem::copy_options::recursive);
        std::string ttl = textOf((bundle / "TarvoDpfGain_dsp.ttl").string());
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"lv2:default 0.5", "lv2:default 1.5"},
                                       {"doap:name \"TarvoDpfGain\"", "doap:name \"TarvoDpfGain (my build)\""},
                                       {"lv2:minorVersion 2", "lv2:minorVersion " + version}}) {
            if (ttl.find(from) == std::string::npos) {
                ADD_FAILURE() << "the DPF gain's data has no " << from;
                return {};
            }
            ttl.replace(ttl.find(from), from.size(), to);
        }
        std::filesystem::remove(bundle / "TarvoDpfGain_dsp.ttl");
        std::ofstream(bundle / "TarvoDpfGain_dsp.ttl") << ttl;
        return bundle.string();
    };
    const std::string mine = build("dev", "2");
    const Rendered byPath = render("path", R"([{"type": "lv2", "path": ")" + mine + R"("}])");
    ASSERT_EQ(byPath.run.exit.exitCode, 0) << testing::PrintToString(byPath.run.lines);
    EXPECT_EQ(byPath.output.getSample(0, 100), input.getSample(0, 100) * 1.5f) << "the installed release played";
    const Rendered byUri = render("uri", R"([{"type": "lv2", "path": "urn:tarvo:test:dpf-gain"}])");
    ASSERT_EQ(byUri.run.exit.exitCode, 0) << testing::PrintToString(byUri.run.lines);
    EXPECT_EQ(byUri.output.getSample(0, 100), input.getSample(0, 100) * 0.5f);

    const BridgeRun scanned = runProgram(TARVO_SCAN_PATH, {mine, "--json", (dir.path / "scan.json").string(), "--cache",
                                                           (dir.path / "cache.json").string()});
    ASSERT_EQ(scanned.exit.exitCode, 0) << testing::PrintToString(scanned.lines);
    const std::string listed = textOf((dir.path / "scan.json").string());
    EXPECT_NE(listed.find("\"TarvoDpfGain (my build)\""), std::string::npos) << listed;

    const std::string older = build("old", "1");
    const Rendered refused = render("older", R"([{"type": "lv2", "path": ")" + older + R"("}])", {"--quiet"});
    EXPECT_EQ(refused.run.exit.exitCode, 4) << testing::PrintToString(refused.run.lines);
    EXPECT_TRUE(saidLine(refused.run, "slot 0 no LV2 plugin \\(its plug-in urn:tarvo:test:dpf-gain is also in " +
                                          (home.path / ".lv2" / "TarvoDpfGain.lv2").string()))
        << testing::PrintToString(refused.run.lines);
}

// A unit defined by a vocabulary bundle of its own (its manifest declares an
// ontology with its data in rdfs:seeAlso): the scanner shows its symbol;
// without the bundle, the unit's name.
TEST_F(Lv2, AUnitFromAVocabularyBundleShowsItsSymbol)
{
    const TempDir home;
    const EnvironmentSetting homeSetting("HOME", home.path.string().c_str());
    const std::filesystem::path bundle = dir.path / "dev" / "TarvoDpfGain.lv2";
    std::filesystem::create_directories(bundle.parent_path());
    std::filesystem::copy(dpfGainLv2(), bundle, std::filesystem::copy_options::recursive);
    std::string ttl = textOf((bundle / "TarvoDpfGain_dsp.ttl").string());
    const std::string symbol = "lv2:symbol \"gain\" ;";
    ASSERT_NE(ttl.find(symbol), std::string::npos) << "the DPF gain's data has no " << symbol;
    ttl.replace(ttl.find(symbol), symbol.size(), symbol + " <http://lv2plug.in/ns/extensions/units#unit> <urn:tarvo:test:units#furlong> ;");
    std::filesystem::remove(bundle / "TarvoDpfGain_dsp.ttl");
    std::ofstream(bundle / "TarvoDpfGain_dsp.ttl") << ttl;

    auto unitShown = [&](const char* name) {
        const std::string json = (dir.path / (std::string(name) + ".json")).string();
        const BridgeRun scanned = runProgram(TARVO_SCAN_PATH, {bundle.string(), "--json", json, "--rescan", "--cache",
                                                               (dir.path / (std::string(name) + "-cache.json")).string()});
        EXPECT_EQ(scanned.exit.exitCode, 0) << testing::PrintToString(scanned.lines);
        const std::string listed = textOf(json);
        for (const char* label : {"fur", "furlong"})
            if (listed.find(std::string("\"label\": \"") + label + "\"") != std::string::npos)
                return std::string(label);
        return listed;
    };
    EXPECT_EQ(unitShown("alone"), "furlong") << "with no definition, the unit's name";

    const std::filesystem::path units = home.path / ".lv2" / "TarvoTestUnits.lv2";
    std::filesystem::create_directories(units);
    std::ofstream(units / "manifest.ttl")
        << "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "<urn:tarvo:test:units> a owl:Ontology ; rdfs:seeAlso <units.ttl> .\n";
    std::ofstream(units / "units.ttl")
        << "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "<urn:tarvo:test:units#furlong> units:symbol \"fur\" .\n";
    EXPECT_EQ(unitShown("defined"), "fur") << "the vocabulary's definition of it";
}

// The case as a user meets it: a copy of Debian's ZamComp bundle, renamed,
// scanned by its path, is the copy.
TEST_F(Lv2, ACopyOfAnInstalledBundleScannedByItsPathIsTheCopy)
{
    if (!std::filesystem::exists("/usr/lib/lv2/ZamComp.lv2"))
        GTEST_SKIP() << "zam-plugins";
    const std::filesystem::path copy = dir.path / "mine" / "ZamCompMine.lv2";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy("/usr/lib/lv2/ZamComp.lv2", copy, std::filesystem::copy_options::recursive);
    std::string ttl = textOf((copy / "ZamComp_dsp.ttl").string());
    const std::string name = "doap:name \"ZamComp\"";
    ASSERT_NE(ttl.find(name), std::string::npos);
    ttl.replace(ttl.find(name), name.size(), "doap:name \"ZamComp (mine)\"");
    std::filesystem::remove(copy / "ZamComp_dsp.ttl");
    std::ofstream(copy / "ZamComp_dsp.ttl") << ttl;
    const BridgeRun scanned = runProgram(TARVO_SCAN_PATH, {copy.string(), "--json", (dir.path / "scan.json").string(),
                                                           "--cache", (dir.path / "cache.json").string()});
    ASSERT_EQ(scanned.exit.exitCode, 0) << testing::PrintToString(scanned.lines);
    const std::string listed = textOf((dir.path / "scan.json").string());
    EXPECT_NE(listed.find("\"ZamComp (mine)\""), std::string::npos) << listed;
    EXPECT_NE(listed.find(copy.string()), std::string::npos) << listed;
}

struct Refusal {
    const char* name;
    std::string entry;
    std::string line;  // the bridge's line, as a pattern
};

class Lv2Refusals : public Lv2, public testing::WithParamInterface<Refusal> {};

// What cannot load, or cannot be set, is said in one line naming why; the
// rest of the chain plays.
TEST_P(Lv2Refusals, SayWhyInOneLine)
{
    const Rendered run = render("refused", "[" + GetParam().entry + "]", {"--quiet"});
    EXPECT_EQ(run.run.exit.exitCode, 4) << testing::PrintToString(run.run.lines);
    const std::vector<std::string> said = linesStartingWith(run.run.lines, "tarvo_bridge: ");
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(run.run.lines);
    EXPECT_TRUE(std::regex_match(said[0], std::regex("tarvo_bridge: \\[TarvoEngine\\] slot 0 " + GetParam().line)))
        << said[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, Lv2Refusals, testing::Values(
    Refusal{"unknown_uri", R"({"type": "lv2", "path": "urn:nowhere:nothing"})",
            R"(no LV2 plugin \(no such plug-in\): urn:nowhere:nothing)"},
    Refusal{"missing_bundle", R"({"type": "lv2", "path": "/nonexistent/Typo.lv2"})",
            R"(no LV2 plugin \(no such plug-in or bundle folder\): /nonexistent/Typo.lv2)"},
    Refusal{"uri_not_in_bundle", R"({"type": "lv2", "path": "/usr/lib/lv2/ZamComp.lv2", "uri": "urn:zamaudio:ZaMaximX2"})",
            R"(no LV2 plugin \(the bundle holds no plug-in urn:zamaudio:ZaMaximX2\): /usr/lib/lv2/ZamComp.lv2)"},
    Refusal{"beyond_range", R"({"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": {"Threshold": -300}})",
            R"(parameter "Threshold": value "-300" refused)"},
    Refusal{"not_a_number", R"({"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": {"Ratio": "lots"}})",
            R"(parameter "Ratio": value "lots" refused)"},
    Refusal{"toggle_not_a_number", R"({"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": {"Sidechain": "Maybe"}})",
            R"(parameter "Sidechain": value "Maybe" refused)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo
