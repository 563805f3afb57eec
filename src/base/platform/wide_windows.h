#pragma once
// UTF-8 <-> UTF-16 for the wide-character Windows API. The program keeps its
// texts in UTF-8 (std::string, QString::toStdString); Windows wants UTF-16.
// Free of Qt, so that every Windows-only file can use it and be tested on its own.

#include <string>
#include <string_view>

namespace tessarune::platform {

// False, with out untouched, when text is not valid UTF-8 (a stray or cut-off
// sequence, an overlong form, an encoded surrogate): such bytes are refused
// rather than replaced, so a path or a name never silently turns into another
// one. The empty text is valid.
[[nodiscard]] bool utf8_to_wide(std::string_view text, std::wstring &out);

// UTF-16 -> UTF-8. An unpaired surrogate (which Windows allows in its texts)
// becomes U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

} // namespace tessarune::platform
