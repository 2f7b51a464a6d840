/*
 * Runs the editor program as a child process and turns its output into an EditorRun. runEditors
 * builds the arguments, polls the child and feeds each complete output line to take, which files
 * it by its first word; each line also restarts the silence clock. The child ends by itself, or is
 * killed on an interrupt or after too long a silence, and its last output is read after that.
 */
#include "editor_run.h"

#include "client/bridge_lines.h"
#include "client/bridge_process.h"
#include "platform/platform.h"
#include "program_beside.h"

#include <cstdio>
#include <cstdlib>

namespace tarvo::edit {

namespace {

std::string joined(const std::vector<std::size_t>& slots)
{
    std::string text;
    for (const std::size_t slot : slots) {
        if (!text.empty())
            text += ',';
        text += std::to_string(slot);
    }
    return text;
}

std::size_t slotOf(const std::string& text)
{
    return static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// One line of the child's standard output.
void take(EditorRun& run, const std::string& line)
{
    // "saved 2 abc def" gives the word "saved", slot 2 and the state "abc def", as only the first
    // two spaces divide. Other words, "alive" among them, store nothing.
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "saved") {
        const std::size_t gap = rest.find(' ');
        if (gap != std::string::npos)
            run.saved.push_back({slotOf(rest.substr(0, gap)), rest.substr(gap + 1)});
    } else if (word == "cancelled") {
        run.cancelled.push_back(slotOf(rest));
    } else if (word == "skipped") {
        run.skipped.push_back(slotOf(rest));
    }
}

}  // namespace

std::string editorProgram()
{
    return tools::programBeside("tarvo_edit_window");
}

EditorRun runEditors(const EditCommandLine& command, const std::vector<std::size_t>& slots)
{
    std::vector<std::string> arguments = {command.jobPath, joined(slots)};
    if (!command.listen.empty()) {
        arguments.insert(arguments.end(), {"--listen", command.listen, "--name", command.name});
        if (!command.inPorts.empty())
            arguments.insert(arguments.end(), {"--in", command.inPorts[0] + "," + command.inPorts[1]});
        if (!command.outPorts.empty())
            arguments.insert(arguments.end(), {"--out", command.outPorts[0] + "," + command.outPorts[1]});
    }
    EditorRun run;
    client::BridgeProcess child;
    const auto passOn = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    if (!client::startBridge(child, editorProgram(), arguments, passOn)) {
        run.end = "the editor program " + editorProgram() + " did not start";
        return run;
    }
    // Widened before the multiplication: 3600 s are 3.6e12 ns, far more than a 32-bit int holds.
    const std::int64_t timeout = static_cast<std::int64_t>(command.timeoutSeconds) * 1'000'000'000;
    std::int64_t lastSign = steadyNanos();
    std::size_t read = 0;  // bytes of its output already taken
    auto takeLines = [&] {
        const std::string output = client::bridgeOutput(child);
        // Only whole lines are taken: with "alive\nsav" `read` moves to 6, and "sav" waits until
        // its newline has come.
        for (std::size_t end; (end = output.find('\n', read)) != std::string::npos; read = end + 1) {
            take(run, output.substr(read, end - read));
            lastSign = steadyNanos();
        }
    };
    while (!client::waitBridge(child, 50)) {
        takeLines();
        if (interruptRequested()) {
            run.interrupted = true;
            break;
        }
        if (steadyNanos() - lastSign > timeout) {
            run.hung = true;
            break;
        }
    }
    if (run.hung || run.interrupted)
        client::killBridge(child);
    // The loop's body does not run once the child has ended, so lines written since the last look
    // are taken only after this wait.
    client::waitBridge(child, -1);
    takeLines();
    run.exitCode = child.exit.exited ? child.exit.exitCode : -1;
    // A child that had to be killed does not count as ended, even if it still managed exit code 0.
    run.ended = child.exit.exited && child.exit.exitCode == 0 && !run.hung && !run.interrupted;
    if (!run.ended)
        run.end = client::describeChildEnd(child, "editor");
    return run;
}

}  // namespace tarvo::edit
