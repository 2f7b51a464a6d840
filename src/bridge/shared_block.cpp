#include "bridge/shared_block.h"

#include "platform/platform.h"

namespace tarvo {

std::unique_ptr<SharedBlockMapping> attachSharedBlock(const std::string& blockName)
{
    PlatformMapping opened = openNamedMapping(blockName, sharedBlockBytes);
    if (opened.view == nullptr)
        return nullptr;
    auto mapping = std::make_unique<SharedBlockMapping>();
    mapping->mappingHandle = opened.handle;
    mapping->view = static_cast<std::uint8_t*>(opened.view);
    return mapping;
}

void detachSharedBlock(std::unique_ptr<SharedBlockMapping> mapping)
{
    if (!mapping)
        return;
    PlatformMapping opened;
    opened.handle = mapping->mappingHandle;
    opened.view = mapping->view;
    opened.size = mapping->view != nullptr ? sharedBlockBytes : 0;
    closeNamedMapping(opened);
}

namespace {

std::atomic_ref<std::int32_t> entryField(std::uint8_t* view, std::uint32_t index, std::size_t fieldOffset)
{
    const std::size_t offset = reportRingOffset + reportEntryBytes * ringSlot(index, reportSlotCount) + fieldOffset;
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(view + offset));
}

}  // namespace

void postReport(std::uint8_t* view, std::int32_t code, std::int32_t value)
{
    const std::uint32_t count = loadWord(view, HeaderWord::reportCount);
    entryField(view, count, 0).store(code, std::memory_order_relaxed);
    entryField(view, count, 4).store(value, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    storeWord(view, HeaderWord::reportCount, count + 1);
}

ReportEntry readReport(std::uint8_t* view, std::uint32_t index)
{
    ReportEntry entry;
    entry.code = entryField(view, index, 0).load(std::memory_order_relaxed);
    entry.value = entryField(view, index, 4).load(std::memory_order_relaxed);
    return entry;
}

}  // namespace tarvo
