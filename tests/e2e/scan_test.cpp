// tarvo_scan end to end: the real scanner over the test plug-ins, Debian's
// zam-plugins, and two modules that crash or hang as they load.
#include "bridge_support.h"
#include "juce_support.h"
#include "scan/scan_runner.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace tarvo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// TARVO_SCAN_PATH is a macro fixed when the tests are compiled, so the path names one particular
// scanner binary and nothing is searched for at run time.
std::string scannerPath()
{
    return TARVO_SCAN_PATH;
}

// The faulty modules append a line to this file each time they are loaded.
void setLoadLog(const std::string& path)
{
#ifdef _WIN32
    _putenv_s("TARVO_FAULTY_LOAD_LOG", path.c_str());
#else
    // The final 1 replaces a value set earlier, so a second test in the same process points the
    // modules at its own log. The scanner is started after this call and gets the variable through
    // its environment.
    setenv("TARVO_FAULTY_LOAD_LOG", path.c_str(), 1);
#endif
}

// Duplicates are kept and order is dropped: two loads of one module show as two entries, while
// with --jobs 2 either module may write first. A log that was never created gives an empty set, as
// the first getline fails.
std::multiset<std::string> loadsIn(const fs::path& log)
{
    std::multiset<std::string> loads;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);)
        loads.insert(line);
    return loads;
}

// One plug-in as the scanner's JSON reports it. The parameter pointers lead into the document of
// the Scan that holds the entry, so they are good only while that Scan lives and is not parsed
// into again. `reason` and `name` stay empty when the JSON has no such member.
struct ScanEntry {
    std::string status, reason, name;
    bool cached = false;
    std::map<std::string, const rapidjson::Value*> parameters;
};

// tarvo_scan --json - , its exit code and its entries keyed by bundle name.
struct Scan {
    BridgeRun run;
    rapidjson::Document json;
    std::map<std::string, ScanEntry> byBundle;
};

// Fills `result` by reference: ASSERT_* needs a function returning void, and a rapidjson Document
// cannot be copied. Use a fresh Scan for each call, since byBundle is added to and not cleared.
void scan(Scan& result, std::vector<std::string> arguments)
{
    // With "-" the JSON comes on the program's output, and all of that output is parsed below, so
    // any other text there would fail the parse. `arguments` is a copy, which lets callers reuse
    // their list for the next scan.
    arguments.insert(arguments.end(), {"--json", "-"});
    result.run = runProgram(scannerPath(), arguments, 120000);
    result.json.Parse(result.run.output.c_str());
    ASSERT_FALSE(result.json.HasParseError()) << result.run.output;
    ASSERT_TRUE(result.json.IsArray());
    for (const rapidjson::Value& entry : result.json.GetArray()) {
        ScanEntry scanned;
        scanned.status = entry["status"].GetString();
        scanned.cached = entry["cached"].GetBool();
        // rapidjson's operator[] asserts on a missing member, so the optional ones are looked up
        // with HasMember first.
        if (entry.HasMember("reason"))
            scanned.reason = entry["reason"].GetString();
        if (entry.HasMember("name"))
            scanned.name = entry["name"].GetString();
        if (entry.HasMember("parameters"))
            for (const rapidjson::Value& parameter : entry["parameters"].GetArray())
                scanned.parameters[parameter["name"].GetString()] = &parameter;
        // The key is the last part of the path, "/usr/lib/lv2/mda.lv2" giving "mda.lv2". Where
        // several entries share it, as the plug-ins of one LV2 bundle do, the last one wins; the
        // LV2 test therefore builds its own map by URI.
        result.byBundle[fs::path(entry["path"].GetString()).filename().string()] = scanned;
    }
}

std::string faultyFolder()
{
    return TARVO_FAULTY_VST3_DIR;
}

TEST(Scan, ListsEveryPluginWithItsParameters)
{
    TempDir dir;
    std::vector<std::string> paths = {fs::path(testGainBundle()).parent_path().string()};
#ifndef _WIN32
    paths.push_back("/usr/lib/vst3");  // Debian's zam-plugins
#endif
    Scan result;
    std::vector<std::string> arguments = paths;
    arguments.insert(arguments.end(), {"--cache", (dir.path / "cache.json").string(), "--jobs", "2"});
    scan(result, arguments);
    EXPECT_EQ(result.run.exit.exitCode, 0) << result.run.output;

    // Every bundle in those folders, and nothing else.
    std::set<std::string> bundles;
    // The expected names are read from the disk, not written down here, so a new test plug-in
    // needs no change. Only the top level of each folder is read, and a name found in both folders
    // counts once.
    for (const std::string& folder : paths)
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".vst3")
                bundles.insert(entry.path().filename().string());
    std::set<std::string> listed;
    for (const auto& [bundle, entry] : result.byBundle) {
        listed.insert(bundle);
        // Ours and zam's load, with parameters; whatever else the machine has
        // installed is only listed (it may fail, or have no parameter).
        if (!fs::exists(fs::path(testGainBundle()).parent_path() / bundle) && bundle.rfind("Za", 0) != 0)
            continue;
        EXPECT_EQ(entry.status, "ok") << bundle << ": " << entry.reason;
        EXPECT_FALSE(entry.parameters.empty()) << bundle;
    }
    // Set equality fails both for a bundle the scanner left out and for one it made up.
    EXPECT_EQ(listed, bundles);
#ifndef _WIN32
    // Two nearly empty sets would also be equal, so this makes sure there was something to list.
    EXPECT_GE(bundles.size(), 10u) << "zam-plugins installed?";
    const ScanEntry& comp = result.byBundle["ZamCompX2.vst3"];
    // Must stop the test here, because at() on the next line throws when the name is missing.
    ASSERT_TRUE(comp.parameters.count("Threshold"));
    EXPECT_STREQ((*comp.parameters.at("Threshold"))["label"].GetString(), "dB");
#endif

    // The JUCE test gain as its own code declares it.
    const ScanEntry& gain = result.byBundle["TarvoTestGain.vst3"];
    EXPECT_EQ(gain.name, "TarvoTestGain");
    for (const char* name : {"Gain", "Latency", "Crash", "Crash on load", "Throw in prepare", "Slow"})
        EXPECT_TRUE(gain.parameters.count(name)) << name;
    const rapidjson::Value& gainParameter = *gain.parameters.at("Gain");
    EXPECT_STREQ(gainParameter["min"].GetString(), "0.00");
    EXPECT_STREQ(gainParameter["max"].GetString(), "4.00");
    EXPECT_STREQ(gainParameter["default"].GetString(), "1.00");
    // The default on the 0..1 scale: (1.00 - 0.00) / (4.00 - 0.00) = 0.25.
    EXPECT_DOUBLE_EQ(gainParameter["default_normalized"].GetDouble(), 0.25);
    EXPECT_EQ((*gain.parameters.at("Crash"))["steps"].GetInt(), 2);
    // ScanEntry does not carry these members, so they are read from the JSON itself.
    for (const rapidjson::Value& entry : result.json.GetArray()) {
        if (std::string(entry["name"].GetString()) != "TarvoTestGain")
            continue;
        EXPECT_TRUE(entry["stereo"].GetBool());
        EXPECT_EQ(entry["latency"].GetInt(), 0);
        EXPECT_STREQ(entry["vendor"].GetString(), "Tarvo");
        EXPECT_STREQ(entry["version"].GetString(), "1.0.0");
        EXPECT_EQ(std::string(entry["uid"].GetString()).size(), 8u);
    }
}

// A crash or a hang while loading costs only that bundle. The cache then
// skips both without loading them, until --rescan; a bundle that changed is
// loaded again by itself.
TEST(Scan, FaultyModulesFailAloneAndAreNotLoadedAgainUntilRescan)
{
    TempDir dir;
    const std::string log = (dir.path / "loads.txt").string();
    // Has to come before the first scan. The same log then serves all four scans of this test and
    // only grows, so each check below states the running total.
    setLoadLog(log);
    // The short timeout ends the hanging module soon, and its value comes back in the expected
    // reason, "timed out after 3 s".
    const std::vector<std::string> arguments = {fs::path(testGainBundle()).parent_path().string(), faultyFolder(),
                                                "--cache", (dir.path / "cache.json").string(),
                                                "--timeout", "3", "--jobs", "2"};
    Scan first;
    scan(first, arguments);
    EXPECT_EQ(first.run.exit.exitCode, 2);
    const ScanEntry& crash = first.byBundle["CrashOnLoad.vst3"];
    EXPECT_EQ(crash.status, "failed");
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the bracket is left open.
    EXPECT_EQ(crash.reason.rfind("crashed while loading (", 0), 0u) << crash.reason;
    EXPECT_NE(crash.reason.find("[CRASH]"), std::string::npos) << crash.reason;
    EXPECT_EQ(first.byBundle["HangOnLoad.vst3"].status, "failed");
    EXPECT_EQ(first.byBundle["HangOnLoad.vst3"].reason, "timed out after 3 s while loading");
    EXPECT_EQ(first.byBundle["TarvoTestGain.vst3"].status, "ok");
    EXPECT_EQ(first.byBundle["TarvoDpfGain.vst3"].status, "ok");
    EXPECT_EQ(loadsIn(log), (std::multiset<std::string>{"crash", "hang"}));

    Scan second;
    scan(second, arguments);
    EXPECT_EQ(second.run.exit.exitCode, 2);
    // operator[] on first.byBundle makes an empty entry for a bundle the first scan did not list,
    // and the status comparison then fails.
    for (const auto& [bundle, entry] : second.byBundle) {
        EXPECT_TRUE(entry.cached) << bundle;
        EXPECT_EQ(entry.status, first.byBundle[bundle].status) << bundle;
        EXPECT_EQ(entry.reason, first.byBundle[bundle].reason) << bundle;
    }
    EXPECT_EQ(loadsIn(log), (std::multiset<std::string>{"crash", "hang"})) << "the cache loaded nothing";

    // A bundle whose files changed is loaded again, and only that one.
    fs::path binary;
    // The bundle is a folder, so its date is changed through a regular file inside it.
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(faultyFolder()) / "CrashOnLoad.vst3"))
        if (entry.is_regular_file())
            binary = entry.path();
    ASSERT_FALSE(binary.empty());
    // Stepping on from the file's present time, not setting a fixed one, makes it differ from what
    // the cache saw on every run, even though the file stays changed in the build folder
    // afterwards.
    fs::last_write_time(binary, fs::last_write_time(binary) + std::chrono::seconds(1));
    Scan changed;
    scan(changed, arguments);
    EXPECT_FALSE(changed.byBundle["CrashOnLoad.vst3"].cached);
    EXPECT_TRUE(changed.byBundle["HangOnLoad.vst3"].cached);
    EXPECT_EQ(loadsIn(log), (std::multiset<std::string>{"crash", "crash", "hang"}));

    std::vector<std::string> again = arguments;
    again.push_back("--rescan");
    Scan rescanned;
    scan(rescanned, again);
    // --rescan passes over the cache for bundles that loaded well too, not only for the failed
    // ones.
    for (const auto& [bundle, entry] : rescanned.byBundle)
        EXPECT_FALSE(entry.cached) << bundle;
    EXPECT_EQ(rescanned.byBundle["HangOnLoad.vst3"].status, "failed");
    // Running total: crash was loaded by the first, changed and rescanned scans, hang by the first
    // and the last.
    EXPECT_EQ(loadsIn(log), (std::multiset<std::string>{"crash", "crash", "crash", "hang", "hang"}));
}

#ifndef _WIN32
// LV2: each plug-in of a bundle by its URI, with its units, factory presets
// and latency; an instrument is listed as one; a bundle
// whose binary crashes or hangs fails alone, and the cache keeps all of it.
TEST(Scan, Lv2PluginsAreListedByUriAndFaultyBundlesFailAlone)
{
    TempDir dir;
    const std::string log = (dir.path / "loads.txt").string();
    setLoadLog(log);
    const std::vector<std::string> arguments = {"/usr/lib/lv2/mda.lv2", "/usr/lib/lv2/ZaMaximX2.lv2", TARVO_FAULTY_LV2_DIR,
                                                "--cache", (dir.path / "cache.json").string(),
                                                "--timeout", "3", "--jobs", "2"};
    // Both passes share one cache file: the first fills it, the second reads it. Running the same
    // checks on both shows that the cache keeps every field tested here.
    for (const bool cached : {false, true}) {
        Scan result;
        scan(result, arguments);
        EXPECT_EQ(result.run.exit.exitCode, 2) << result.run.output;
        std::map<std::string, const rapidjson::Value*> byUri;
        for (const rapidjson::Value& entry : result.json.GetArray()) {
            EXPECT_EQ(entry["cached"].GetBool(), cached);
            // Entries without a URI are left out of this map; the faulty bundles are looked up by
            // bundle name further down.
            if (entry.HasMember("uri"))
                byUri[entry["uri"].GetString()] = &entry;
        }
        ASSERT_TRUE(byUri.count("urn:zamaudio:ZaMaximX2"));
        const rapidjson::Value& maxim = *byUri["urn:zamaudio:ZaMaximX2"];
        EXPECT_STREQ(maxim["format"].GetString(), "LV2");
        EXPECT_STREQ(maxim["path"].GetString(), "/usr/lib/lv2/ZaMaximX2.lv2");
        EXPECT_EQ(maxim["latency"].GetInt(), 480);
        // The checks sit inside the `if`, so without this flag a missing Threshold would pass
        // unnoticed.
        bool threshold = false;
        for (const rapidjson::Value& parameter : maxim["parameters"].GetArray())
            if (std::string(parameter["name"].GetString()) == "Threshold") {
                threshold = true;
                EXPECT_STREQ(parameter["label"].GetString(), "dB");
                EXPECT_STREQ(parameter["min"].GetString(), "-30");
                EXPECT_STREQ(parameter["max"].GetString(), "0");
            }
        EXPECT_TRUE(threshold);

        ASSERT_TRUE(byUri.count("http://drobilla.net/plugins/mda/Detune")) << result.run.output;
        const rapidjson::Value& detune = *byUri["http://drobilla.net/plugins/mda/Detune"];
        EXPECT_STREQ(detune["path"].GetString(), "/usr/lib/lv2/mda.lv2");
        std::map<std::string, std::string> presets;
        for (const rapidjson::Value& preset : detune["presets"].GetArray())
            presets[preset["name"].GetString()] = preset["uri"].GetString();
        EXPECT_EQ(presets["Out Of Tune"], "http://drobilla.net/plugins/mda/presets#Detune-out-of-tune");
        EXPECT_FALSE(detune.HasMember("problem"));
        ASSERT_TRUE(byUri.count("http://drobilla.net/plugins/mda/DX10"));
        // An instrument is listed as one, not as a problem; an effect is not.
        const rapidjson::Value& synth = *byUri["http://drobilla.net/plugins/mda/DX10"];
        // The streamed message is evaluated only when the expectation fails, which is just when
        // "problem" exists, so the lookup is never made on a missing member.
        EXPECT_FALSE(synth.HasMember("problem")) << synth["problem"].GetString();
        EXPECT_TRUE(synth["instrument"].GetBool());
        EXPECT_TRUE(synth["midi_input"].GetBool());
        EXPECT_EQ(synth["inputs"].GetInt(), 0);
        EXPECT_FALSE(detune["instrument"].GetBool());
        EXPECT_FALSE(detune["midi_input"].GetBool());

        EXPECT_EQ(result.byBundle["CrashOnLoadLv2.lv2"].status, "failed");
        EXPECT_EQ(result.byBundle["CrashOnLoadLv2.lv2"].reason.rfind("crashed while loading (", 0), 0u)
            << result.byBundle["CrashOnLoadLv2.lv2"].reason;
        EXPECT_EQ(result.byBundle["HangOnLoadLv2.lv2"].reason, "timed out after 3 s while loading");
        EXPECT_EQ(loadsIn(log), (std::multiset<std::string>{"crash", "hang"})) << "each loaded once, by the first scan";
    }
}
#endif

// A probe that could not even be started tells nothing of the bundle: it is
// listed as failed this time, but the next scan loads it again.
TEST(Scan, AProbeThatCannotStartIsNotCachedAsTheBundlesFailure)
{
    TempDir dir;
    const std::string cache = (dir.path / "cache.json").string();
    // Runs the scan inside the test process, where the probe program can be replaced. `scan::`
    // still finds the namespace despite the function of that name above, as lookup before ::
    // ignores functions.
    scan::ScanRequest request;
    request.paths = {testGainBundle()};
    request.probeProgram = (dir.path / "no-such-probe").string();
    // The program started below reads this same file, so a failure stored here would come back as
    // a cached entry.
    request.cachePath = cache;
    const scan::ScanResult failed = scan::runScan(request);
    ASSERT_EQ(failed.bundles.size(), 1u);
    EXPECT_FALSE(failed.bundles[0].ok);
    EXPECT_EQ(failed.bundles[0].reason.rfind("the scanner could not start ", 0), 0u) << failed.bundles[0].reason;

    Scan next;
    scan(next, {testGainBundle(), "--cache", cache});
    EXPECT_EQ(next.run.exit.exitCode, 0) << next.run.output;
    const ScanEntry& gain = next.byBundle["TarvoTestGain.vst3"];
    EXPECT_FALSE(gain.cached);
    EXPECT_EQ(gain.status, "ok") << gain.reason;
}

// One refused command line. `name` becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores; `said` is the message after the "tarvo_scan: " prefix.
struct BadArguments {
    const char* name;
    std::vector<std::string> arguments;
    const char* said;
};

class ScanUsage : public testing::TestWithParam<BadArguments> {};

TEST_P(ScanUsage, IsRefusedWithTheUsageLine)
{
    const BridgeRun run = runProgram(scannerPath(), GetParam().arguments);
    // Bad usage gives 1, apart from the 2 of a scan that ran but had a failed bundle or a missing
    // path.
    EXPECT_EQ(run.exit.exitCode, 1);
    // Exactly two lines also shows that no scan was begun, and it guards the indexing below.
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], std::string("tarvo_scan: ") + GetParam().said);
    EXPECT_EQ(run.lines[1], "usage: tarvo_scan [BUNDLE_OR_FOLDER...] [--json FILE] [--jobs N] [--timeout SECONDS] "
                            "[--rescan] [--cache FILE]");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanUsage, testing::Values(
    BadArguments{"unknown_option", {"--fast"}, "unknown option --fast"},
    BadArguments{"jobs_zero", {"--jobs", "0"}, "--jobs must be 1..256, not 0"},
    BadArguments{"timeout_not_a_number", {"--timeout", "soon"}, "--timeout must be more than 0 and at most 3600 seconds, not soon"},
    BadArguments{"json_without_file", {"--json"}, "--json needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scan, AMissingPathIsSaidAndFailsTheScan)
{
    // The missing path comes first and the good bundle second, so finding both in the output
    // proves the scan went on past it. Without --json the listing is plain text, hence the
    // substring checks.
    TempDir dir;
    const BridgeRun run = runProgram(scannerPath(), {(dir.path / "nothing-here").string(), testGainBundle(), "--cache",
                                                     (dir.path / "cache.json").string()});
    EXPECT_EQ(run.exit.exitCode, 2);
    EXPECT_NE(run.output.find("TarvoTestGain"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("NOT FOUND  " + (dir.path / "nothing-here").string()), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tarvo
