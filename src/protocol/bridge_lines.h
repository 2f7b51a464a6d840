// The bridge's standard-error lines that the engine side acts on: each
// line's writer beside its reader, so that the two can never drift apart.
// The texts are part of what an engine may read; they never change.
//
//   [TarvoLoop] ready
//   [TarvoLoop] latency changed slot=S from=A to=B latency=T at=F
//   [TarvoGroup] ready members=M serving=N threads=T
//   [TarvoGroup] crashed serving member N
//   [member N] <a member's own line>
//   [TarvoWine] <the Wine launcher's line>
//
// The writers used on a real-time path or in a crash handler fill a buffer
// of the caller's and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::lines {

// A single-chain bridge is ready: everything it said before about the
// chain has gone out ahead of this line.
inline constexpr char bridgeReady[] = "[TarvoLoop] ready";
bool isBridgeReady(std::string_view line);

// A plug-in that changed its latency while serving was restarted after
// `atFrame` output frames (counted since the bridge attached); from that
// output frame on its latency is `to`, the chain's `chainLatency`.
struct LatencyShift {
    std::size_t slot = 0;
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::int64_t chainLatency = 0;
    std::uint64_t atFrame = 0;
};
// Without the newline; the line's length, or 0 when it did not fit.
std::size_t formatLatencyShift(char* out, std::size_t capacity, const LatencyShift& shift);
std::optional<LatencyShift> readLatencyShift(std::string_view line);

// A group bridge is ready: every member set up, served or refused.
struct GroupReady {
    std::size_t members = 0;
    std::size_t serving = 0;
    std::uint32_t threads = 0;
};
std::string formatGroupReady(const GroupReady& ready);
std::optional<GroupReady> readGroupReady(std::string_view line);

// A group bridge's crash handler names the member (1-based) a thread was
// serving when the fault came. Async-signal-safe: writes the line and its
// newline into `out` (64 bytes are enough), returns its length.
std::size_t formatCrashedMember(char* out, std::uint32_t member);
std::optional<std::uint32_t> readCrashedMember(std::string_view line);

// A group bridge prefixes every line a thread writes for one member.
// Members are numbered from 1, up to 3 digits.
std::string memberPrefix(std::uint32_t member);
// The member a line is about, with the rest of the line after the prefix.
std::optional<std::uint32_t> readMemberLine(std::string_view line, std::string& rest);

// The Wine launcher's own lines, and the one that tells a crash from an exit
// (Wine hands Linux only the low byte of a Windows exit code).
inline constexpr char winePrefix[] = "[TarvoWine] ";
bool isWineLine(std::string_view line);
std::string formatWineLine(std::string_view text);
std::string formatWineException(std::string_view program, std::uint32_t code);
// The exception code of a "... ended with exception 0x..." line; nothing for
// any other line.
std::optional<std::uint32_t> readWineException(std::string_view line);
// True for a line saying that the launcher could not start its program.
bool isWineStartFailure(std::string_view line);

}  // namespace tarvo::lines
