#pragma once
// The current avatar's Bool parameters, read from the VR client's OSCQuery
// tree (the JSON its HTTP service returns for "/"). The tree comes from the
// network: every walk is bounded and every name is checked before it is kept.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune {

// Folders below /avatar/parameters read at most this deep.
inline constexpr int AVATAR_TREE_MAX_DEPTH = 8;
// Nodes visited at most, so a huge tree costs a bounded walk.
inline constexpr std::size_t AVATAR_TREE_MAX_NODES = 4096;
// Bool names kept at most.
inline constexpr std::size_t AVATAR_TREE_MAX_NAMES = 512;
// Bytes of one parameter name at most (UTF-8).
inline constexpr std::size_t AVATAR_PARAM_MAX_BYTES = 128;

// The child called name of an OSCQuery node (a member of its "CONTENTS"),
// or null when the node, its contents or the child is missing or not an
// object where one belongs.
template <typename Json>
const Json *tree_child(const Json &node, const std::string &name)
{
    if (!node.is_object())
        return nullptr;
    const auto contents = node.find("CONTENTS");
    if (contents == node.end() || !contents->is_object())
        return nullptr;
    const auto it = contents->find(name);
    return it == contents->end() ? nullptr : &*it;
}

// Whether bytes from the network can be a parameter name: not empty, at most
// AVATAR_PARAM_MAX_BYTES, well-formed UTF-8, no control character, no
// direction mark or override, and no OSC pattern character (a name is matched
// literally).
bool is_acceptable_param_name(std::string_view name);

// The Bool ("T" or "F") parameter names of the avatar, as written after
// "/avatar/parameters/" ("FT/v2/Blink" for a nested one), sorted and without
// repeats. nullopt when the tree has no /avatar/parameters node: no tree is
// known, which differs from an avatar without Bool parameters (an empty list).
template <typename Json>
std::optional<std::vector<std::string>> avatar_bool_params(const Json &tree);

extern template std::optional<std::vector<std::string>> avatar_bool_params(const nlohmann::json &);
extern template std::optional<std::vector<std::string>> avatar_bool_params(const nlohmann::ordered_json &);

} // namespace tessarune
