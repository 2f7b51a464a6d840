// tarvo_edit_window: tarvo_edit's child, the one process that loads the
// plug-ins and shows their editors, so that a plug-in that crashes or hangs
// takes only this process down and the job file stays as it was.
//   tarvo_edit_window JOB.json SLOT[,SLOT...] [--listen FILE|jack]
//                     [--in PORT,PORT] [--out PORT,PORT] [--name NAME]
// It loads the chain as the bridge does (preset, then parameters), opens a
// window per slot and says on standard output, a line each:
//   alive              twice a second from the message thread (a watchdog)
//   opened N           slot N's window is up
//   skipped N          slot N has no plug-in to edit
//   saved N BASE64     slot N's state, once its window was closed to save
//   cancelled N        slot N's window was cancelled
// and ends when every window is gone. Its diagnostics go to standard error,
// and so does whatever a plug-in prints to standard output: those lines are
// this program's alone.
#include "editor_window.h"
#include "engine/juce_lifetime.h"
#include "engine/lv2_hosting.h"
#include "engine/plugin_preset.h"
#include "engine/slot_instances.h"
#include "engine/tarvo_engine.h"
#include "job/host_settings.h"
#include "job/job_settings.h"
#include "listening.h"
#include "option_table.h"
#include "platform/display.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using namespace tarvo;

std::intptr_t protocolOutput = -1;
std::mutex protocolMutex;

void say(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(protocolMutex);
    writeKeptLine(protocolOutput, line);
}

void complain(const std::string& line)
{
    std::fprintf(stderr, "[TarvoEdit] %s\n", line.c_str());
    std::fflush(stderr);
}

std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// The message thread's pulse, and the silent blocks that hand a plug-in the
// values its editor set when nothing else runs it (several take a change
// only while processing).
class Pulse final : public juce::Timer {
public:
    Pulse(TarvoEngine& chain, std::int32_t frames, bool runsBlocks) : engine(chain), silence(2 * static_cast<std::size_t>(frames))
    {
        blocks = runsBlocks;
        startTimer(500);
    }
    void timerCallback() override
    {
        say("alive");
        if (blocks)
            runSilentBlock();
    }
    void runSilentBlock()
    {
        const std::size_t frames = silence.size() / 2;
        std::fill(silence.begin(), silence.end(), 0.0f);
        process(engine, silence.data(), silence.data() + frames, static_cast<std::uint32_t>(frames));
    }

private:
    TarvoEngine& engine;
    std::vector<float> silence;
    bool blocks = false;
};

int run(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarvo_edit_window JOB.json SLOT[,SLOT...] [--listen FILE|jack] [--in PORT,PORT] "
                             "[--out PORT,PORT] [--name NAME]\n");
        return 1;
    }
    protocolOutput = keepStandardOutput();
    if (protocolOutput < 0) {
        complain("cannot keep standard output for the lines to tarvo_edit");
        return 1;
    }
    const std::vector<std::string> arguments = tools::argumentsOf(argc, argv);
    const std::string jobPath = arguments[0];
    std::vector<std::size_t> slots;
    for (const std::string& slot : splitCommas(arguments[1]))
        slots.push_back(static_cast<std::size_t>(std::strtoull(slot.c_str(), nullptr, 10)));
    edit::ListenOptions listen;
    tools::OptionTable table;
    table.options = {
        {"--listen", true, tools::storesText(listen.source)},
        {"--in", true,
         [&](const std::string& value, std::string&) {
             listen.inPorts = splitCommas(value);
             return true;
         }},
        {"--out", true,
         [&](const std::string& value, std::string&) {
             listen.outPorts = splitCommas(value);
             return true;
         }},
        {"--name", true, tools::storesText(listen.clientName)},
    };
    // Only tarvo_edit starts this program, and it hands the options on in
    // pairs: the walk goes pair by pair, one this program does not know is
    // passed over with its value, and a last option without one is dropped.
    std::string neverSaid;  // none of these options refuses its value
    for (std::size_t from = 2;;) {
        const tools::OptionWalk walk = tools::walkOptions(table, arguments, neverSaid, from);
        if (walk.end != tools::WalkEnd::unknownOption)
            break;
        from = walk.at + 2;
    }

    const std::string jobText = readJobText(jobPath);
    const JobSettings settings = loadJobSettings(jobText);
    std::vector<std::string> hostProblems;
    const HostSettings host = loadHostSettings(jobText, hostProblems);

    std::string noDisplay;
    DisplayHold display;
    if (!prepareDisplay(display, noDisplay)) {
        complain(noDisplay + ": the editors need an X11 display");
        return 3;
    }
    juce::ScopedJuceInitialiser_GUI gui;

    // Listening decides the format: the chain plays at JACK's rate and period.
    edit::Listening listening;
    bool listens = false;
    if (!listen.source.empty()) {
        std::string why;
        listens = edit::openListening(listening, listen, why);
        if (!listens)
            complain("--listen: " + why + ": the editors open without sound");
    }
    TarvoEngine engine = createEngine();
    setHostSettings(engine, host);
    setChain(engine, settings.chainText);
    const std::uint32_t rate = listens ? listening.sampleRate : static_cast<std::uint32_t>(settings.jobSampleRate);
    const std::int32_t blockSize = listens ? listening.blockSize : settings.jobBlockSize;
    prepare(engine, rate, blockSize);
    for (const std::string& problem : hostProblems)
        complain(problem);

    if (listens) {
        std::vector<std::string> notes;
        std::string why;
        listens = edit::startListening(listening, engine, notes, why);
        if (!listens)
            complain("--listen: " + why + ": the editors open without sound");
        else
            complain("listening: " + (listen.source == "jack" ? std::string("JACK input") : listen.source)
                     + " through the chain to " + edit::listeningOutputs(listening) + " at "
                     + std::to_string(listening.sampleRate) + " Hz");
        for (const std::string& note : notes)
            complain("--listen: " + note);
    }

    std::map<std::size_t, std::unique_ptr<juce::Component>> windows;
    auto closeWindow = [&](std::size_t slot, bool save, Pulse& pulse) {
        juce::AudioPluginInstance* plugin = slotInstance(engine, slot);
        if (save && plugin != nullptr) {
            if (!listens)
                pulse.runSilentBlock();
            const std::string state = presetBase64Of(*plugin);
            if (state.empty())
                complain("slot " + std::to_string(slot) + ": the plug-in gave no state; nothing saved");
            say(state.empty() ? "cancelled " + std::to_string(slot) : "saved " + std::to_string(slot) + " " + state);
        } else {
            say("cancelled " + std::to_string(slot));
        }
        windows.erase(slot);
        if (windows.empty())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    Pulse pulse(engine, blockSize, !listens);
    edit::WindowPlaces places;
    for (const std::size_t slot : slots) {
        juce::AudioPluginInstance* plugin = slotInstance(engine, slot);
        if (plugin == nullptr) {
            complain("slot " + std::to_string(slot) + ": no plug-in loaded, so no editor");
            say("skipped " + std::to_string(slot));
            continue;
        }
        const juce::String title = plugin->getName() + " - " + juce::File(juce::String::fromUTF8(jobPath.c_str())).getFileName()
                                 + " (slot " + juce::String(static_cast<int>(slot)) + ")";
        // Deleted later, out of the button's own callback.
        auto done = [&, slot](bool save) {
            juce::MessageManager::callAsync([&, slot, save] { closeWindow(slot, save, pulse); });
        };
        // JUCE 7.0.5 embeds an LV2 plug-in's X11 UI in a host window that
        // stays 1x1 pixel (seen with zam's LV2 UIs, whose VST3 builds show
        // fine): a window with nothing in it. Those get the generic editor.
        const bool ownEditor = !isLv2Instance(*plugin);
        windows[slot] = edit::openEditorWindow(*plugin, ownEditor, title, places, done);
        say("opened " + std::to_string(slot));
    }
    say("alive");


    if (!windows.empty())
        juce::MessageManager::getInstance()->runDispatchLoop();

    edit::closeListening(listening);
    windows.clear();
    destroyEngine(engine);
    releaseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    tarvo::installCrashReporter();
    const int code = run(argc, argv);
    tarvo::shutdownJuce();
    return code;
}
