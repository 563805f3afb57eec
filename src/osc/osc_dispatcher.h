#pragma once
// The table of OSC addresses the listener answers. Incoming addresses may be
// OSC patterns ("/avatar/parameters/url0?"); they are matched against the table.

#include "osc/osc_pattern.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessarune {

class OscDispatcher
{
public:
    // Adds an address once; the first mapping decides the order.
    void map(const std::string &address);

    // The position in addresses() of an address mapped as it is, or nullopt.
    // Looks up the view itself: nothing is allocated.
    std::optional<std::size_t> find(std::string_view incoming) const
    {
        const auto it = index_.find(incoming);
        if (it == index_.end())
            return std::nullopt;
        return it->second;
    }

    // Calls each(position) for every mapped address that incoming selects, in
    // mapping order, until each returns false: itself when mapped, or every
    // mapped address an incoming pattern matches.
    template <typename Each>
    void for_each_match(std::string_view incoming, Each &&each) const
    {
        if (const auto at = find(incoming)) {
            each(*at);
            return;
        }
        if (!osc::has_pattern_chars(incoming))
            return;
        for (std::size_t i = 0; i < ordered_.size(); ++i) {
            if (osc::pattern_match(incoming, ordered_[i]) && !each(i))
                return;
        }
    }

    // The mapped addresses that incoming selects, in mapping order.
    std::vector<std::string> match(const std::string &incoming) const;

    const std::vector<std::string> &addresses() const { return ordered_; }

private:
    struct Hash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::vector<std::string> ordered_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

} // namespace tessarune
