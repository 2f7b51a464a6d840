#include "allocation_counter.h"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// A place for a debugger breakpoint when a test finds an allocation.
[[gnu::noinline]] void countedAllocation()
{
    ++allocations;
    asm volatile("");
}

void* allocate(std::size_t size)
{
    if (counting)
        countedAllocation();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (counting)
        countedAllocation();
    const auto align = static_cast<std::size_t>(alignment);
#ifdef _WIN32
    if (void* memory = _aligned_malloc(size == 0 ? 1 : size, align))
        return memory;
#else
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align))
        return memory;
#endif
    throw std::bad_alloc();
}

void freeAligned(void* memory)
{
#ifdef _WIN32
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }

namespace tarvo::testing_support {

void startCountingAllocations()
{
    allocations = 0;
    counting = true;
}

std::size_t stopCountingAllocations()
{
    counting = false;
    return allocations;
}

}  // namespace tarvo::testing_support
