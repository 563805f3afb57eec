/*
 * Collects the names of an avatar's Bool parameters from a parsed OSCQuery tree.
 * avatar_bool_params steps down to the parameters node and hands it to Walk, which descends
 * through nested CONTENTS objects, joins the keys with '/' and keeps the names of nodes typed T or
 * F that is_acceptable_param_name lets through. The name list and the visit count are shared by
 * the whole recursion, so the limits hold for the entire tree and not for each folder.
 */
#include "osc/oscquery/avatar_tree.h"

#include "osc/utf8.h"

#include <algorithm>

namespace tessarune {
namespace {

template <typename Json>
bool is_bool_node(const Json &node)
{
    const auto type = node.find("TYPE");
    if (type == node.end() || !type->is_string())
        return false;
    const auto &tag = type->template get_ref<const std::string &>();
    return tag == "T" || tag == "F";
}

template <typename Json>
struct Walk
{
    std::vector<std::string> names;
    std::size_t visited = 0;

    void folder(const Json &node, const std::string &prefix, int depth)
    {
        const auto contents = node.find("CONTENTS");
        if (contents == node.end() || !contents->is_object())
            return;
        for (auto it = contents->begin(); it != contents->end(); ++it) {
            // Returning here ends the whole walk, not just this folder: neither count goes down,
            // so the callers' loops meet the same test at their next entry.
            if (++visited > AVATAR_TREE_MAX_NODES || names.size() >= AVATAR_TREE_MAX_NAMES)
                return;
            const Json &entry = it.value();
            if (!entry.is_object())
                continue;
            // The key is the name as the VR client spells it; FULL_PATH is
            // not trusted to agree with where the node sits.
            const std::string &key = it.key();
            if (key.empty() || key.find('/') != std::string::npos)
                continue;
            std::string name = prefix;
            if (!name.empty())
                name += '/';
            name += key;
            if (name.size() > AVATAR_PARAM_MAX_BYTES)
                continue;
            // No else follows: a node can be a Bool and still have CONTENTS of its own.
            if (is_bool_node(entry) && is_acceptable_param_name(name))
                names.push_back(name);
            // The parameters node is read at depth 0 and the last folder at depth 7, so a name has
            // at most eight parts.
            if (depth + 1 < AVATAR_TREE_MAX_DEPTH)
                folder(entry, name, depth + 1);
        }
    }
};

} // namespace

bool is_acceptable_param_name(std::string_view name)
{
    if (name.empty() || name.size() > AVATAR_PARAM_MAX_BYTES || name.front() == '/' || name.back() == '/')
        return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto cp = osc::decode_utf8(name, i);
        if (!cp)
            return false;
        const uint32_t c = cp->value;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
        // Direction overrides would let a name shown in the dialog read as another.
        if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return false;
        if (c == '?' || c == '*' || c == '[' || c == ']' || c == '{' || c == '}' || c == '#')
            return false;
        i += cp->length;
    }
    return true;
}

template <typename Json>
std::optional<std::vector<std::string>> avatar_bool_params(const Json &tree)
{
    const Json *avatar = tree_child(tree, "avatar");
    const Json *parameters = avatar ? tree_child(*avatar, "parameters") : nullptr;
    if (!parameters || !parameters->is_object())
        return std::nullopt;
    Walk<Json> walk;
    walk.folder(*parameters, {}, 0);
    // unique drops only neighbouring repeats and so needs the sort first.
    std::sort(walk.names.begin(), walk.names.end());
    walk.names.erase(std::unique(walk.names.begin(), walk.names.end()), walk.names.end());
    return std::move(walk.names);
}

// The template's body is visible only here, so a further JSON type needs its own line here to
// link.
template std::optional<std::vector<std::string>> avatar_bool_params(const nlohmann::json &);
template std::optional<std::vector<std::string>> avatar_bool_params(const nlohmann::ordered_json &);

} // namespace tessarune
