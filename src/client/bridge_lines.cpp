/*
 * Reads what a bridge process printed and how it ended, and turns both into answers for the
 * client. The functions match fixed prefixes and phrases in the printed lines, so a change of
 * wording on the bridge's side changes their results without any error. Only waitForReadyLine
 * waits for something to happen; the others work on the lines and exit data as they stand at the
 * call.
 */
#include "client/bridge_lines.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace tarvo::client {

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool waitForReadyLine(BridgeProcess& bridge, int timeoutMs)
{
    // Widened before the multiplication: 5000 ms is 5000000000 ns, more than a 32-bit int holds.
    const std::int64_t deadline = steadyNanos() + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        for (const std::string& line : bridgeErrorLines(bridge))
            if (lines::isBridgeReady(line))
                return true;
        // Tested after the lines, so a ready line that is already there counts even with a timeout
        // of 0.
        if (steadyNanos() > deadline || waitBridge(bridge, 0))
            return false;
        sleepMilliseconds(1);
    }
}

std::optional<std::string> failedPluginPath(const std::string& line)
{
    if (!startsWith(line, "[TarvoEngine]"))
        return std::nullopt;
    for (const std::string_view marker : {" no VST3 desc: ", " createInstance fail: "}) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            return line.substr(at + marker.size());
    }
    // An LV2 plug-in's lines give the reason in brackets before the path.
    for (const std::string_view marker : {" no LV2 plugin (", " createInstance fail ("}) {
        const std::size_t at = line.find(marker);
        // The search starts behind the marker: in "[TarvoEngine] no LV2 plugin (missing):
        // /a/b.lv2" it finds the "): " that ends the reason, and skipping those three characters
        // leaves "/a/b.lv2".
        const std::size_t close = at == std::string::npos ? at : line.find("): ", at + marker.size());
        if (close != std::string::npos)
            return line.substr(close + 3);
    }
    return std::nullopt;
}

std::vector<std::string> chainProblemLines(const std::vector<std::string>& bridgeLines)
{
    std::vector<std::string> problems;
    for (const std::string& line : bridgeLines) {
        if (failedPluginPath(line)
            || (startsWith(line, "[TarvoEngine]")
                && (line.find(" preset FAILED") != std::string::npos || line.find(" is not valid JSON") != std::string::npos
                    || line.find(" parameter \"") != std::string::npos || line.find(" preset \"") != std::string::npos
                    || line.find(" automation \"") != std::string::npos)))
            problems.push_back(line);
    }
    return problems;
}

std::optional<std::int64_t> preparedLatency(const std::vector<std::string>& bridgeLines)
{
    // The last match wins: prepared with latency=64 and later re-prepared with latency=128 gives
    // 128. It stays empty when no line yields all three numbers.
    std::optional<std::int64_t> latency;
    for (const std::string& line : bridgeLines) {
        unsigned rate = 0, block = 0, value = 0;
        if (std::sscanf(line.c_str(), "[TarvoLoop] prepared sr=%u block=%u latency=%u", &rate, &block, &value) == 3
            || std::sscanf(line.c_str(), "[TarvoLoop] re-prepared sr=%u block=%u latency=%u", &rate, &block, &value) == 3)
            latency = value;
    }
    return latency;
}

bool saysNoChain(const std::vector<std::string>& bridgeLines)
{
    for (const std::string& line : bridgeLines)
        if (startsWith(line, "[TarvoLoop] no fx_chain in job"))
            return true;
    return false;
}

std::string crashLineOf(const std::vector<std::string>& bridgeLines)
{
    for (const std::string& line : bridgeLines)
        if (startsWith(line, "[CRASH]"))
            return line;
    return {};
}

std::string crashKind(const ChildExit& exit)
{
    char how[40];
    if (exit.exception != 0) {
        std::snprintf(how, sizeof how, "exception 0x%08x", static_cast<unsigned>(exit.exception));
        return how;
    }
#ifdef _WIN32
    std::snprintf(how, sizeof how, "exception 0x%08x", static_cast<unsigned>(exit.signal));
#else
    std::snprintf(how, sizeof how, "signal %d", exit.signal);
#endif
    return how;
}

std::string describeBridgeEnd(BridgeProcess& bridge)
{
    return describeChildEnd(bridge, "bridge");
}

std::string describeChildEnd(BridgeProcess& bridge, const std::string& what)
{
    std::string reason;
    // A crash line wins over everything and ends the search. Otherwise the last [TarvoLoop] line
    // that is not a start line is kept; a Wine line only fills an empty reason, and a later
    // [TarvoLoop] line replaces it.
    for (const std::string& line : bridgeErrorLines(bridge)) {
        if (startsWith(line, "[CRASH]")) {
            reason = line;
            break;
        }
        if ((startsWith(line, "[TarvoLoop]") && !startsWith(line, "[TarvoLoop] start "))
            || (lines::isWineLine(line) && reason.empty()))
            reason = line;
    }
    const ChildExit& exit = bridge.exit;
    const std::string said = reason.empty() ? "" : ": " + reason;
    // Tested first, since with the status lost neither `crashed` nor the exit code says how the
    // process ended.
    if (exit.unknown)
        return what + " ended, reaped by another part of this process (its exit status is lost)" + said;
    if (exit.crashed)
        return what + " crashed (" + crashKind(exit) + ")" + said;
    return what + " exited with code " + std::to_string(exit.exitCode) + said;
}

}  // namespace tarvo::client
