// The control block as a hostile peer may leave it: any header words (ring
// counters, text lengths), any records. The bridge's reading of changes and
// the engine side's reading of values and answers must stay inside the block,
// end, and route every change somewhere sound.
#include "bridge/change_route.h"
#include "protocol/control_access.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::uint32_t wordAt(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::uint32_t word = 0;
    if (at + 4 <= size)
        std::memcpy(&word, data + at, 4);
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarvo;
    static std::vector<std::uint8_t> block(controlBlockBytes);
    std::fill(block.begin(), block.end(), 0);
    std::uint8_t* view = block.data();

    // 16 bytes of batch, then the header, then records for both rings.
    const std::uint32_t firstBlock = wordAt(data, size, 0);
    const std::uint32_t blocks = 1 + wordAt(data, size, 4) % 4;
    const std::uint32_t blockFrames = 1 + wordAt(data, size, 8) % 256;
    const std::uint32_t newestPosted = wordAt(data, size, 12);
    std::size_t at = 16;
    const std::size_t header = std::min<std::size_t>(size > at ? size - at : 0, controlHeaderWords * 4);
    std::memcpy(view, data + at, header);
    at += header;
    const std::size_t rest = size > at ? size - at : 0;
    std::memcpy(view + changeRingOffset, data + at, std::min<std::size_t>(rest / 2, changeCapacity * recordBytes));
    std::memcpy(view + valueRingOffset, data + at + rest / 2,
                std::min<std::size_t>(rest - rest / 2, valueCapacity * recordBytes));

    // The bridge: changes in, routed.
    const RecordRing changes = changeRing(view);
    std::uint32_t read = 0;
    const std::uint32_t waiting = recordsWaiting(changes, read);
    if (waiting > changeCapacity)
        std::abort();
    std::uint32_t taken = 0;
    for (; taken < waiting; ++taken) {
        const ParameterRecord change = loadRecord(changes, read + taken);
        const RoutedChange routed = routeChange(change, firstBlock, blocks, blockFrames, newestPosted);
        if (routed.route == ChangeRoute::wait)
            break;
        if ((routed.route == ChangeRoute::now || routed.route == ChangeRoute::late) &&
            (routed.frame >= blocks * blockFrames || change.frame >= blockFrames))
            std::abort();
        if (routed.route == ChangeRoute::late && routed.frame != 0)
            std::abort();
    }
    releaseRecords(changes, read + taken);

    // The engine side: values out of a ring whose counters anyone wrote.
    const RecordRing values = valueRing(view);
    ParameterRecord value;
    std::uint64_t lost = 0;
    std::uint32_t got = 0;
    while (takeRecord(values, value, lost)) {
        if (++got > valueCapacity)
            std::abort();  // never more than the ring holds without a write in between
    }
    if (got + lost > 0x100000000ull)
        std::abort();

    // Texts of any claimed length stay within their areas.
    if (controlText(view, true).size() > requestTextBytes || controlText(view, false).size() > answerTextBytes)
        std::abort();
    return 0;
}
