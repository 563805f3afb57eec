#pragma once

namespace tessarune::platform {

// Hands memory that the C library keeps after a burst back to the system.
// Does nothing where the C library has no such call.
void release_free_heap();

} // namespace tessarune::platform
