#include "osc/heap_trim.h"

#include <malloc.h>

namespace tessarune::platform {

void release_free_heap()
{
    // glibc keeps freed chunks in per-thread arenas; after thousands of queued
    // handlers that is megabytes of resident memory for the rest of the evening.
    malloc_trim(0);
}

} // namespace tessarune::platform
