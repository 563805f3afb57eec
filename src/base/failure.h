#pragma once
// The error convention: a fallible function returns bool and takes a trailing
// error, which may be null: a std::string * in the Qt-free files, a QString *
// everywhere else.

#include <concepts>
#include <string>
#include <type_traits>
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

// The same for a QString *error. A template over Qt's string type (a text
// with toStdString()), so that this header needs no Qt and the Qt-free files
// can keep including it.
template <typename QtText>
requires requires(const QtText &text)
{
    {
        text.toStdString()
        } -> std::same_as<std::string>;
}
bool fail_with(QtText *error, std::type_identity_t<QtText> why)
{
    if (error)
        *error = std::move(why);
    return false;
}

// A reason in Qt's string type for a std::string *error, handed over as UTF-8.
template <typename QtText>
requires requires(const QtText &text)
{
    {
        text.toStdString()
        } -> std::same_as<std::string>;
}
bool fail_with(std::string *error, const QtText &why)
{
    return fail_with(error, why.toStdString());
}

} // namespace tessarune
