#pragma once
// Per-desktop start-at-login entry. Kept free of Qt so that the Windows
// implementation can be cross-compiled and tested on its own.

#include <string>

namespace tessarune::platform {

// Creates or overwrites (enable) or removes (disable) the current user's
// start-at-login entry for the program whose executable is exe_path
// (UTF-8, absolute, the platform's native separators). Removing an entry
// that does not exist succeeds. On failure returns false and, when error is
// not null, sets it to a human-readable description. comment_ja (UTF-8) is
// the entry's description in Japanese where the desktop shows one (an XDG
// entry's Comment[ja]; empty: none); the Windows Run value has no place for it.
bool apply_run_at_login(bool enable, const std::string &exe_path, std::string *error,
                        const std::string &comment_ja = {});

} // namespace tessarune::platform
