/*
 * Counts the heap allocations one thread makes between startCountingAllocations and
 * stopCountingAllocations. It replaces the global operator new and delete and, on glibc without a
 * sanitizer, the malloc family; each adds to a thread-local total while the thread's flag is set,
 * then passes the request on. Start and stop must therefore run on the thread being measured, and
 * other threads go unseen. Frees are not counted.
 */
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
    // The empty asm counts as a side effect, so the optimiser cannot drop the calls.
    asm volatile("");
}

void* allocate(std::size_t size)
{
    // std::malloc may be the counting one below: count here only once.
    const bool wasCounting = counting;
    if (wasCounting)
        countedAllocation();
    counting = false;
    // operator new must not return null for size 0, and malloc(0) may, which would look like a
    // failure below.
    void* memory = std::malloc(size == 0 ? 1 : size);
    counting = wasCounting;
    if (memory != nullptr)
        return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    const bool wasCounting = counting;
    if (wasCounting)
        countedAllocation();
    counting = false;
    // Puts the flag back on every way out, the throw included.
    struct Restore {
        bool value;
        ~Restore() { counting = value; }
    } restore{wasCounting};
    const auto align = static_cast<std::size_t>(alignment);
#ifdef _WIN32
    if (void* memory = _aligned_malloc(size == 0 ? 1 : size, align))
        return memory;
#else
    // The size is rounded up to a multiple of the alignment, as aligned_alloc may require: 100
    // bytes at 64 become 128.
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align))
        return memory;
#endif
    throw std::bad_alloc();
}

void freeAligned(void* memory)
{
#ifdef _WIN32
    // Memory from _aligned_malloc must not go to free.
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace

// C allocations count too (JUCE's HeapBlock uses malloc): on glibc the test
// program's own malloc family stands in for the C library's, which it calls.
// Not under a sanitizer, whose runtime owns malloc.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVO_NO_MALLOC_COUNTING 1
#endif
#endif
#ifndef TARVO_NO_MALLOC_COUNTING
extern "C" {
// glibc's own entry points; calling malloc from the malloc below would recurse. free is not
// replaced, since the memory still comes from glibc.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size)
{
    if (counting)
        countedAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    if (counting)
        countedAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size)
{
    // Each call counts once, even if the block shrinks or stays in place.
    if (counting)
        countedAllocation();
    return __libc_realloc(memory, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    if (counting)
        countedAllocation();
    return __libc_memalign(alignment, size);
}
}
#endif
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
// Plain forms pair with malloc, and the aligned ones below with allocateAligned.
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
    // Cleared before the flag goes up, so each run starts from zero.
    allocations = 0;
    counting = true;
}

// The total stays readable until the next start.
std::size_t stopCountingAllocations()
{
    counting = false;
    return allocations;
}

}  // namespace tarvo::testing_support
