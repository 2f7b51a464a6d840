/// @file
/// The bridge's standard-error lines that the engine side acts on: each
/// line's writer beside its reader, so that the two can never drift apart.
/// The texts are part of what an engine may read; they never change.
///
/// @verbatim
///   [TarvoLoop] ready
///   [TarvoLoop] latency changed slot=S from=A to=B latency=T at=F
///   [TarvoGroup] ready members=M serving=N threads=T
///   [TarvoGroup] crashed serving member N
///   [member N] <a member's own line>
///   [TarvoWine] <the Wine launcher's line>
/// @endverbatim
///
/// The writers used on a real-time path or in a crash handler fill a buffer
/// of the caller's and never allocate. The readers take a line without its
/// newline; the client library calls them off the audio thread. None of
/// them keeps state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The bridge's standard-error lines that an engine acts on: their texts,
/// and a writer and a reader for each.
namespace tarvo::lines {

/// The line a single-chain bridge writes once it is ready: everything it said
/// before about the chain has gone out ahead of this line.
inline constexpr char bridgeReady[] = "[TarvoLoop] ready";
/// True when `line` is exactly bridgeReady. Allocation-free.
bool isBridgeReady(std::string_view line);

/// A plug-in that changed its latency while serving was restarted after
/// `atFrame` output frames (counted since the bridge attached); from that
/// output frame on its latency is `to`, the chain's `chainLatency`.
struct LatencyShift {
    std::size_t slot = 0;            ///< The chain slot whose plug-in changed (0-based).
    std::int32_t from = 0;           ///< Its latency before, in samples.
    std::int32_t to = 0;             ///< Its latency after, in samples.
    std::int64_t chainLatency = 0;   ///< The whole chain's latency after, in samples.
    std::uint64_t atFrame = 0;       ///< Output frames since the bridge attached when it took effect.
};
/// Writes the `[TarvoLoop] latency changed ...` line into `out` (`capacity`
/// bytes), without the newline; the line's length, or 0 when it did not fit.
/// Allocation-free: the bridge writes it from its serving path.
std::size_t formatLatencyShift(char* out, std::size_t capacity, const LatencyShift& shift);
/// The shift a `[TarvoLoop] latency changed ...` line tells; nothing for any
/// other line, or one whose numbers do not read. Allocation-free.
std::optional<LatencyShift> readLatencyShift(std::string_view line);

/// What a group bridge tells once it is ready: every member set up, served
/// or refused.
struct GroupReady {
    std::size_t members = 0;   ///< Members in the group.
    std::size_t serving = 0;   ///< Members served (the others were refused).
    std::uint32_t threads = 0; ///< Threads serving the members.
};
/// The `[TarvoGroup] ready ...` line, without the newline. Allocates.
std::string formatGroupReady(const GroupReady& ready);
/// What a `[TarvoGroup] ready ...` line tells; nothing for any other line.
/// Allocation-free.
std::optional<GroupReady> readGroupReady(std::string_view line);

/// A group bridge's crash handler names the member (1-based) a thread was
/// serving when the fault came. Async-signal-safe: writes the line and its
/// newline into `out` (64 bytes are enough), returns its length.
std::size_t formatCrashedMember(char* out, std::uint32_t member);
/// The member (1-based) a `[TarvoGroup] crashed serving member N` line
/// names; nothing for any other line. Allocation-free.
std::optional<std::uint32_t> readCrashedMember(std::string_view line);

/// The prefix (`[member N] `) a group bridge puts before every line a thread
/// writes for one member. Members are numbered from 1, up to 3 digits.
/// Allocates.
std::string memberPrefix(std::uint32_t member);
/// The member a line is about, with the rest of the line after the prefix
/// copied into `rest` (which allocates); nothing, and `rest` untouched, for a
/// line without a member's prefix.
std::optional<std::uint32_t> readMemberLine(std::string_view line, std::string& rest);

/// The prefix of the Wine launcher's own lines, among them the one that
/// tells a crash from an exit (Wine hands Linux only the low byte of a
/// Windows exit code).
inline constexpr char winePrefix[] = "[TarvoWine] ";
/// True for a line of the Wine launcher's (one that starts with winePrefix).
/// Allocation-free.
bool isWineLine(std::string_view line);
/// `text` as a line of the Wine launcher's, without the newline. Allocates.
std::string formatWineLine(std::string_view text);
/// The launcher's line saying that `program` ended with the Windows
/// exception `code` (in hexadecimal). Allocates.
std::string formatWineException(std::string_view program, std::uint32_t code);
/// The exception code of a "... ended with exception 0x..." line; nothing for
/// any other line. Allocation-free.
std::optional<std::uint32_t> readWineException(std::string_view line);
/// True for a line saying that the launcher could not start its program.
/// Allocates (a short string).
bool isWineStartFailure(std::string_view line);

}  // namespace tarvo::lines
