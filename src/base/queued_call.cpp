/*
 * Gives every queue_call instantiation the same mutex, created on first use.
 */
#include "base/queued_call.h"

namespace tessarune {

std::mutex &queued_call_mutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace tessarune
