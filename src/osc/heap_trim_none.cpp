/*
 * Supplies release_free_heap as a no-op, so callers need no conditional code.
 */
#include "osc/heap_trim.h"

namespace tessarune::platform {

void release_free_heap() {}

} // namespace tessarune::platform
