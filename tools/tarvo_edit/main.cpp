// tarvo_edit: a chain's settings made in the plug-ins' own windows.
//   tarvo_edit JOB.json [--slot N] [--listen FILE|jack] ...
// Opens the editor of each slot (or slot N) with the plug-in as the job
// loads it. A window closed to save writes the plug-in's state into that
// entry's preset_b64 and removes the entry's parameters (the state holds
// them); only those bytes of the job change, and the file is replaced
// whole through a temporary file. Cancelled windows, an editor that
// crashes or hangs, and Ctrl-C leave the job as it was. The plug-ins run in
// a child process (tarvo_edit_window).
// Exit codes: 0 done (saved, or nothing to save), 1 command line, 2 the
// job (unreadable, no such slot, changed meanwhile, not writable), 3 no
// display, 4 the editor crashed, hung or was interrupted.
#include "client/file_replace.h"
#include "edit_options.h"
#include "editor_run.h"
#include "job/chain_slots.h"
#include "job/job_settings.h"
#include "job/slot_states.h"
#include "platform/engine_side.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace tarvo;

int fail(int code, const std::string& message)
{
    std::fprintf(stderr, "tarvo_edit: %s\n", message.c_str());
    return code;
}

bool hasParameters(const std::vector<ChainSlot>& slots, std::size_t slot)
{
    return slot < slots.size() && !slots[slot].parameters.empty();
}

int run(int argc, char** argv)
{
    edit::EditCommandLine command;
    std::string error;
    if (!edit::parseEditCommandLine(argc, argv, command, error)) {
        std::fprintf(stderr, "tarvo_edit: %s\n%s\n", error.c_str(), edit::editUsageLine);
        return 1;
    }
    if (command.help) {
        std::printf("%s\n", edit::editUsageLine);
        return 0;
    }
    const std::string jobText = readJobText(command.jobPath);
    if (jobText.empty())
        return fail(2, "cannot read the job " + command.jobPath);
    const std::vector<ChainSlot> slots = parseChainSlots(extractChainText(jobText));
    std::vector<std::size_t> editable;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (isLoadableKind(slots[i].kind) && (!command.slot || *command.slot == i))
            editable.push_back(i);
    if (command.slot && editable.empty())
        return fail(2, "slot " + std::to_string(*command.slot) + " of " + command.jobPath + " has no plug-in (the chain has "
                           + std::to_string(slots.size()) + " slots, counted from 0)");
    if (editable.empty())
        return fail(2, command.jobPath + " has no plug-in to edit");
#ifndef _WIN32
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return fail(3, "no display: DISPLAY is not set, and the editors need an X11 display (a desktop session, or "
                       "xvfb-run for a machine without one)");
#endif

    catchInterrupts();
    const edit::EditorRun result = edit::runEditors(command, editable);
    const std::string unchanged = "; " + command.jobPath + " is unchanged";
    // An editor that ended badly after some windows were saved: the job
    // stays as it was (the states came from a process that then failed),
    // but what was saved is printed, so that none of it is lost.
    const bool endedBadly = result.hung || result.interrupted || !result.ended;
    if (endedBadly)
        for (const SlotState& state : result.saved)
            std::printf("slot %zu preset_b64: %s\n", state.slot, state.presetBase64.c_str());
    if (result.hung)
        return fail(4, "the editor did not answer for " + std::to_string(command.timeoutSeconds)
                           + " s (a plug-in hangs?), so it was killed: " + result.end + unchanged);
    if (result.interrupted)
        return fail(4, "interrupted" + unchanged);
    if (!result.ended)
        return fail(result.exitCode == 3 ? 3 : 4, result.end + unchanged);

    for (const std::size_t slot : result.cancelled)
        std::fprintf(stderr, "tarvo_edit: slot %zu cancelled\n", slot);
    const std::string edited = jobTextWithSlotStates(jobText, result.saved);
    if (edited == jobText) {
        std::fprintf(stderr, "tarvo_edit: nothing to save%s\n", unchanged.c_str());
        return 0;
    }
    // Another writer while the windows were open: theirs stays, and the
    // states are printed so that none is lost.
    if (readJobText(command.jobPath) != jobText) {
        for (const SlotState& state : result.saved)
            std::printf("slot %zu preset_b64: %s\n", state.slot, state.presetBase64.c_str());
        return fail(2, command.jobPath + " changed while the editors were open, so it was not overwritten; the states "
                                         "are on standard output");
    }
    if (!client::replaceFileWith(command.jobPath, edited))
        return fail(2, "cannot write " + command.jobPath + unchanged);
    for (const SlotState& state : result.saved)
        std::fprintf(stderr, "tarvo_edit: slot %zu saved into %s (preset_b64%s)\n", state.slot, command.jobPath.c_str(),
                     hasParameters(slots, state.slot) ? "; its parameters are in the state now and were removed" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return run(argc, argv);
}
