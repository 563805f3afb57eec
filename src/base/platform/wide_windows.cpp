/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice, first without a buffer
 * to learn the length, then to fill a string of exactly that size; wide_to_utf8 has no error
 * result, so a failure there looks like empty input.
 */
#include "base/platform/wide_windows.h"
#include "base/platform/windows_api.h"

#include <climits>

namespace tessarune::platform {

bool utf8_to_wide(std::string_view text, std::wstring &out)
{
    // The API fails on an input length of 0, so the empty text is answered here.
    if (text.empty()) {
        out.clear();
        return true;
    }
    // The API counts in int.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int input_length = static_cast<int>(text.size());
    // The input length is explicit, so no terminator is counted: the two bytes of U+00E9 give
    // length 1.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), input_length, nullptr, 0);
    if (length <= 0)
        return false;
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), input_length, result.data(), length) != length)
        return false;
    out = std::move(result);
    return true;
}

std::string wide_to_utf8(std::wstring_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int input_length = static_cast<int>(text.size());
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), input_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string result(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), input_length, result.data(), length, nullptr, nullptr) != length)
        return {};
    return result;
}

} // namespace tessarune::platform
