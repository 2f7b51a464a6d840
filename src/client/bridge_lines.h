// What the engine side reads from the bridge's standard-error lines: that it
// is ready, what of the chain did not load, the chain's latency, how it
// ended. One reader of those lines for the render, the batch and Python.
#pragma once

#include "client/bridge_process.h"
#include "protocol/bridge_lines.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::client {

// The bridge writes its ready line after everything its prepare said: once
// the line has come through the pipe, so has all of that. False when the
// bridge ended or the time ran out first.
bool waitForReadyLine(BridgeProcess& bridge, int timeoutMs);

// The [TarvoEngine] lines of a chain that did not load as the job asks: a
// plug-in not found or not created, a preset refused, a chain text that is
// not JSON, a parameter or an automation lane not applied.
std::vector<std::string> chainProblemLines(const std::vector<std::string>& bridgeLines);

// The plug-in path of a line saying that a slot's plug-in was not found or
// not created; nothing for any other line.
std::optional<std::string> failedPluginPath(const std::string& line);

// The whole chain's latency from the last "[TarvoLoop] prepared ..." or
// "... re-prepared ..." line; nothing when there is none.
std::optional<std::int64_t> preparedLatency(const std::vector<std::string>& bridgeLines);

using lines::LatencyShift;

// True when the bridge said that its job has no fx_chain.
bool saysNoChain(const std::vector<std::string>& bridgeLines);

// The bridge's [CRASH] line, or an empty text.
std::string crashLineOf(const std::vector<std::string>& bridgeLines);

// How a child died: "signal 11" (POSIX) or "exception 0xc0000005" (Windows).
std::string crashKind(const ChildExit& exit);

// How a bridge that ended did so, in one line: its crash line or its last
// [TarvoLoop] line, after the signal, exception code or exit code.
std::string describeBridgeEnd(BridgeProcess& bridge);

// The same for another of our programs that runs plug-ins (tarvo_edit's
// editor): "WHAT crashed (signal 11): [CRASH] ...".
std::string describeChildEnd(BridgeProcess& child, const std::string& what);

}  // namespace tarvo::client
