/* Preloaded into a bridge by the benchmark: counts every heap allocation of
   the whole process (all threads; operator new ends in malloc) into the
   first 8 bytes of the file named by TARVO_ALLOCATION_COUNTS, which the
   benchmark reads while the bridge runs. Uses glibc's own entry points, so
   no lookup (which could itself allocate) is needed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* memory, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static uint64_t* counter;

__attribute__((constructor)) static void mapCounter(void)
{
    const char* path = getenv("TARVO_ALLOCATION_COUNTS");
    if (path == NULL)
        return;
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        return;
    void* view = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view != MAP_FAILED)
        counter = (uint64_t*) view;
}

static void count(void)
{
    if (counter != NULL)
        __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) { count(); return __libc_malloc(size); }
void* calloc(size_t count_, size_t size) { count(); return __libc_calloc(count_, size); }
void* realloc(void* memory, size_t size) { count(); return __libc_realloc(memory, size); }
void* memalign(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
int posix_memalign(void** memory, size_t alignment, size_t size)
{
    count();
    *memory = __libc_memalign(alignment, size);
    return *memory != NULL ? 0 : 12; /* ENOMEM */
}
