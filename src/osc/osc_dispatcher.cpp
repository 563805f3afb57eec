/*
 * Fills the address table and lists what an incoming address selects; each index entry stores the
 * slot its address takes in the ordered list.
 */
#include "osc/osc_dispatcher.h"

namespace tessarune {

void OscDispatcher::map(const std::string &address)
{
    if (index_.emplace(address, ordered_.size()).second)
        ordered_.push_back(address);
}

std::vector<std::string> OscDispatcher::match(const std::string &incoming) const
{
    std::vector<std::string> hits;
    for_each_match(incoming, [&](std::size_t i) {
        hits.push_back(ordered_[i]);
        return true;
    });
    return hits;
}

} // namespace tessarune
