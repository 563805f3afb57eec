#pragma once
// The table of OSC addresses the listener answers. Incoming addresses may be
// OSC patterns ("/avatar/parameters/url0?"); they are matched against the table.

#include <string>
#include <unordered_set>
#include <vector>

namespace tessarune {

class OscDispatcher
{
public:
    // Adds an address once; the first mapping decides the order.
    void map(const std::string &address);

    // The mapped addresses that incoming selects, in mapping order: itself when
    // mapped, or every mapped address an incoming pattern matches.
    std::vector<std::string> match(const std::string &incoming) const;

    const std::vector<std::string> &addresses() const { return ordered_; }

private:
    std::vector<std::string> ordered_;
    std::unordered_set<std::string> set_;
};

} // namespace tessarune
