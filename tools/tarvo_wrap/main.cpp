// tarvo_wrap: turns a plug-in or a job's chain into an LV2 plug-in that
// runs it in a bridge of its own, for any LV2 host (a DAW without crash
// protection, ffmpeg, lv2apply). Each argument becomes one bundle in DIR
// (~/.lv2): its description from a probe that loads the chain as the
// bridge does, the job it hosts, and a link to the one wrapper library.
#include "client/private_folder.h"
#include "client/utf8_paths.h"
#include "client/wine_bridge.h"
#include "install_places.h"
#include "option_table.h"
#include "platform/engine_side.h"
#include "platform/platform.h"
#include "program_beside.h"
#include "scan/scan_runner.h"
#include "wrap/plugin_ttl.h"
#include "wrap/port_layout.h"
#include "wrap_options.h"
#include "wrap_target.h"

#include "job/slot_paths.h"
#include "wrapped_bundles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tarvo::wrap;
namespace fs = std::filesystem;

// A chain that takes longer than this to load in the probe is refused.
constexpr double describeTimeoutSeconds = 120.0;

// Where this install's programs and the wrapper library are.
struct Places {
    std::string bridge, scanner;                // Linux
    std::string windowsBridge, windowsScanner;  // the Windows programs, where there are
    std::string library;
};

std::string existing(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored) ? tarvo::client::utf8Of(fs::canonical(path, ignored)) : std::string();
}

Places findPlaces()
{
    Places places;
    places.bridge = existing(tarvo::client::pathOfUtf8(tarvo::tools::programBeside("tarvo_bridge")));
    places.scanner = existing(tarvo::client::pathOfUtf8(tarvo::tools::programBeside("tarvo_scan")));
    const std::string windows = tarvo::tools::windowsProgramsFolder();
    if (!windows.empty()) {
        places.windowsBridge = existing(tarvo::client::pathOfUtf8(windows) / "tarvo_bridge.exe");
        places.windowsScanner = existing(tarvo::client::pathOfUtf8(windows) / "tarvo_scan.exe");
    }
    // Beside the program in a build tree, in lib/tarvo beside bin/ in an install.
    const fs::path own = tarvo::tools::ownFolder();
    places.library = existing(own / "tarvo_wrap_lv2.so");
    if (places.library.empty())
        places.library = existing(own.parent_path() / "lib" / "tarvo" / "tarvo_wrap_lv2.so");
    return places;
}

std::string defaultFolder()
{
    return tarvo::client::utf8Of(tarvo::client::pathOfUtf8(tarvo::client::environmentText("HOME")) / ".lv2");
}

void refuse(const std::string& argument, const std::string& why)
{
    std::fprintf(stderr, "tarvo_wrap: cannot wrap %s: %s\n", argument.c_str(), why.c_str());
}

// "tarvo-" and the name as a folder name ("ZamCompX2" -> tarvo-zamcompx2.lv2).
// The bundle made before for the same plug-in is taken again (and
// replaced); another one of the same name (ZamCompX2's LV2 build beside
// its VST3 build) is left alone, and this one gets "-2", "-3", ...
std::string folderNameFor(const std::string& name, const WrapTarget& target, const std::string& folder)
{
    std::string body = symbolOf(name);
    for (char& c : body)
        if (c == '_')
            c = '-';
    const std::string base = "tarvo-" + body;
    // The same plug-in wrapped before under this name: that bundle, wherever
    // in the "-2", "-3" ... it stands.
    for (const WrappedEntry& bundle : wrappedBundlesIn(folder)) {
        const std::string made = tarvo::client::utf8Of(tarvo::client::pathOfUtf8(bundle.folder).filename());
        const bool sameName = made == base + ".lv2" ||
                              (made.rfind(base + "-", 0) == 0 && made.size() > base.size() + 5 &&
                               made.find_first_not_of("0123456789", base.size() + 1) == made.size() - 4);
        if (sameName && bundle.description.wrapped == target.identity &&
            tarvo::client::runsUnderWine(bundle.description.bridge) == target.wine)
            return made;
    }
    for (int n = 1;; ++n) {
        std::string candidate = base;
        if (n > 1)
            candidate.append("-").append(std::to_string(n));
        candidate.append(".lv2");
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(tarvo::client::pathOfUtf8(folder) / candidate, ignored)))
            return candidate;
    }
}

std::string lv2SlotJob(const std::string& bundle, const std::string& uri)
{
    return "{\"fx_chain\": [{\"type\": \"lv2\", \"path\": " + tarvo::jsonStringToken(bundle) +
           ", \"uri\": " + tarvo::jsonStringToken(uri) + "}]}\n";
}

bool wrapOne(const std::string& argument, const WrapOptions& options, const Places& places, const std::string& folder)
{
    WrapTarget target;
    std::string error;
    if (!classifyTarget(argument, options.wine, target, error)) {
        refuse(argument, error);
        return false;
    }
    const std::string& bridge = target.wine ? places.windowsBridge : places.bridge;
    const std::string& scanner = target.wine ? places.windowsScanner : places.scanner;
    if (bridge.empty() || scanner.empty()) {
        refuse(argument, target.wine ? "no Windows bridge: the Windows programs (tarvo_bridge.exe, tarvo_scan.exe) are "
                                       "not installed beside this tarvo_wrap, nor in TARVO_WINDOWS_DIR"
                                     : "tarvo_bridge or tarvo_scan is missing beside tarvo_wrap");
        return false;
    }
    if (places.library.empty()) {
        refuse(argument, "the wrapper library tarvo_wrap_lv2.so is missing (beside tarvo_wrap, or in lib/tarvo)");
        return false;
    }

    // The chain loaded in a probe as the bridge will load it.
    tarvo::client::PrivateFolder run;
    const bool made = tarvo::client::makePrivateFolder(run, "tarvo_wrap_run_");
    const std::string probeJob = run.path + "/job.json";
    if (!made ||
        !tarvo::writeNewPrivateFile(probeJob, target.wine ? tarvo::client::jobTextForWine(target.jobText) : target.jobText)) {
        refuse(argument, "cannot write a job for the probe in " + tarvo::temporaryFolder());
        return false;
    }
    const std::optional<ChainDescription> chain =
        tarvo::scan::describeChainInChild(scanner, probeJob, describeTimeoutSeconds, error);
    if (!chain) {
        refuse(argument, error);
        return false;
    }

    if (chain->slots.empty()) {
        refuse(argument, "the chain loaded no plug-in");
        return false;
    }
    const SlotDescription& first = chain->slots.front();
    const std::string name =
        !options.name.empty() ? options.name : target.kind == WrapTarget::job ? target.jobStem : first.name;
    const std::string folderName = folderNameFor(name, target, folder);
    BundleFiles files;
    WrapDescription& wrap = files.description;
    wrap.uri = uriOf(target, folderName);
    wrap.name = name + " (tarvo)";
    wrap.instrument = first.instrument;
    // A MIDI input wherever a plug-in of the chain takes MIDI (an effect's
    // MIDI-driven plug-in too), so that its controllers reach it.
    wrap.midiInput = std::any_of(chain->slots.begin(), chain->slots.end(),
                                 [](const SlotDescription& slot) { return slot.midiInput; });
    wrap.lv2Class = lv2ClassFor(chain->slots.size() == 1 ? first.category : std::string(), wrap.instrument);
    wrap.wrapped = target.identity;
    wrap.bridge = bridge;
    wrap.controls = chain->controls;
    assignPortNames(wrap.controls, chain->slots.size());
    // An LV2 plug-in named by its URI is hosted from the bundle it was found
    // in, named by path: the bridge then finds it whatever LV2_PATH the
    // host runs with.
    files.jobText = target.kind == WrapTarget::lv2 && !first.bundle.empty() ? lv2SlotJob(first.bundle, first.uri)
                                                                            : target.jobText;
    files.library = places.library;
    if (!writeBundle(folder, folderName, files, error)) {
        refuse(argument, error);
        return false;
    }
    for (const SlotDescription& slot : chain->slots)
        if (!slot.instrument && (slot.inputs != 2 || slot.outputs != 2))
            std::fprintf(stderr,
                         "tarvo_wrap: note: %s has %d in and %d out, not stereo: a mono plug-in leaves the right "
                         "channel silent after it\n",
                         slot.name.c_str(), slot.inputs, slot.outputs);
    std::printf("%s -> %s (%s, %zu controls, latency %d samples%s)\n", wrap.name.c_str(),
                tarvo::client::utf8Of(tarvo::client::pathOfUtf8(folder) / folderName).c_str(), wrap.uri.c_str(),
                wrap.controls.size(), chain->latency, target.wine ? ", under Wine" : "");
    return true;
}

int list(const std::string& folder)
{
    for (const WrappedEntry& bundle : wrappedBundlesIn(folder))
        std::printf("%s\t%s\t%s\n", bundle.description.name.c_str(), bundle.folder.c_str(),
                    bundle.description.wrapped.c_str());
    return wrapOk;
}

int remove(const std::string& folder, const std::string& name)
{
    const std::vector<WrappedEntry> named = bundlesNamed(wrappedBundlesIn(folder), name);
    if (named.empty()) {
        std::fprintf(stderr, "tarvo_wrap: no plug-in wrapped as %s in %s\n", name.c_str(), folder.c_str());
        return wrapRefused;
    }
    int code = wrapOk;
    for (const WrappedEntry& bundle : named) {
        std::string error;
        if (removeBundle(bundle, error)) {
            std::printf("removed %s\n", bundle.folder.c_str());
        } else {
            std::fprintf(stderr, "tarvo_wrap: %s\n", error.c_str());
            code = wrapRefused;
        }
    }
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    WrapOptions options;
    std::string error;
    if (!parseWrapOptions(tarvo::tools::argumentsOf(argc, argv), options, error)) {
        std::fprintf(stderr, "tarvo_wrap: %s\n%s\n", error.c_str(), wrapUsage);
        return wrapUsageError;
    }
    if (options.help) {
        std::printf("%s\n", wrapUsage);
        return wrapOk;
    }
    const std::string folder = options.folder.empty() ? defaultFolder() : options.folder;
    if (options.list)
        return list(folder);
    if (!options.remove.empty())
        return remove(folder, options.remove);
    const Places places = findPlaces();
    bool all = true;
    for (const std::string& argument : options.wrapped)
        all = wrapOne(argument, options, places, folder) && all;
    return all ? wrapOk : wrapRefused;
}
