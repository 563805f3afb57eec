#pragma once
// The error convention of the Qt-free files: a fallible function returns
// bool and takes a trailing std::string *error, which may be null.

#include <string>
#include <utility>

namespace tessarune {

// Hands why to a caller that asked for the reason and returns false, so that
// a failure reads `return fail_with(error, "...")`.
inline bool fail_with(std::string *error, std::string why)
{
    if (error)
        *error = std::move(why);
    return false;
}

} // namespace tessarune
