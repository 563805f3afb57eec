#pragma once
// The Windows start-at-login entry, split so that tests can aim it at a key
// of their own choosing (a scratch subkey, a key opened read-only, a bad
// handle). Free of Qt; only the program's Windows build and the Wine tests
// include it.

#include "base/platform/windows_api.h"

#include <string>
#include <string_view>

namespace tessarune::platform::detail {

// Name of the value under the Run key; the program's name.
inline constexpr wchar_t RUN_VALUE_NAME[] = L"Tessarune";
inline constexpr wchar_t RUN_SUBKEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "<operation> failed: Win32 error <code>: <system message>".
std::string describe_win32_error(std::string_view operation, DWORD code);

// Writes (enable) or deletes (disable) the entry in an already opened key.
bool apply_run_at_login_in_key(HKEY key, bool enable, const std::string &exe_path, std::string *error);

// Opens root\subkey and does the above; the public entry point passes
// HKEY_CURRENT_USER and RUN_SUBKEY.
bool apply_run_at_login_under(HKEY root, const wchar_t *subkey, bool enable, const std::string &exe_path,
                              std::string *error);

} // namespace tessarune::platform::detail
