#include "base/large_buffers.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace doz {

void returnLargeBuffersToTheSystem()
{
#if defined(__GLIBC__)
    // Blocks of 1 MiB and more are mapped on their own and unmapped on free; a fixed threshold
    // also keeps the library from moving it up.
    constexpr int kMappedFrom = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
#endif
}

} // namespace doz
