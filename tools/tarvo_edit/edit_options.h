// tarvo_edit's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::edit {

struct EditCommandLine {
    std::string jobPath;
    std::optional<std::size_t> slot;    // none: every slot with a plug-in
    std::string listen;                 // an audio file, "jack", or empty: silent
    std::vector<std::string> inPorts;   // with --listen jack (0 or 2)
    std::vector<std::string> outPorts;  // 0 or 2; none: the system's playback
    std::string name = "tarvo_edit";    // the JACK client's name
    int timeoutSeconds = 30;            // the editor's silence that counts as a hang
    bool help = false;
};

constexpr const char* editUsageLine =
    "usage: tarvo_edit JOB.json [--slot N] [--listen FILE|jack] [--in PORT,PORT] [--out PORT,PORT] [--name NAME]"
    " [--timeout SECONDS]";

// Fills `options`; on a malformed command line false with the reason.
bool parseEditCommandLine(int argc, const char* const* argv, EditCommandLine& options, std::string& error);

}  // namespace tarvo::edit
