#include "osc/osc_dispatcher.h"

#include "osc/osc_pattern.h"

namespace tessarune {

void OscDispatcher::map(const std::string &address)
{
    if (set_.insert(address).second)
        ordered_.push_back(address);
}

std::vector<std::string> OscDispatcher::match(const std::string &incoming) const
{
    if (set_.contains(incoming))
        return {incoming};
    if (!osc::has_pattern_chars(incoming))
        return {};
    std::vector<std::string> hits;
    for (const std::string &address : ordered_) {
        if (osc::pattern_match(incoming, address))
            hits.push_back(address);
    }
    return hits;
}

} // namespace tessarune
