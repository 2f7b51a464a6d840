// One run of tarvo_edit_window, the child that shows the editors: started,
// watched (its message thread says "alive" twice a second; silent for the
// timeout, it counts as hung and is killed), and what it said collected.
#pragma once

#include "edit_options.h"
#include "job/slot_states.h"

#include <string>
#include <vector>

namespace tarvo::edit {

struct EditorRun {
    std::vector<SlotState> saved;         // the slots whose windows were closed to save
    std::vector<std::size_t> cancelled;
    std::vector<std::size_t> skipped;     // no plug-in loaded there
    bool ended = false;                   // the child ended of itself, exit code 0
    int exitCode = -1;                    // its exit code when it exited
    bool hung = false;                    // silent for the timeout: killed
    bool interrupted = false;             // Ctrl-C: killed
    std::string end;                      // how it ended, when not well: a line like a bridge's
};

// The editor program beside this one.
std::string editorProgram();

// Runs the editors of `slots` and waits for the user (or the timeout).
// Its diagnostics reach this process's standard error as they come.
EditorRun runEditors(const EditCommandLine& command, const std::vector<std::size_t>& slots);

}  // namespace tarvo::edit
