#pragma once
// The way other programs ask a running Tessarune to quit on Windows: a
// hidden top-level window of class QUIT_WINDOW_CLASS that takes WM_CLOSE as
// the request. The setup program and the uninstaller send it before they
// replace or remove the program's files; `taskkill /IM tessarune.exe`
// (without /F) sends the same message. Top-level rather than message-only,
// so that FindWindow and EnumWindows find it. Free of Qt, so that it is
// built and tested on its own under Wine.

#include "base/platform/windows_api.h"

#include <functional>
#include <string>

namespace tessarune::platform {

// Also written in packaging/windows/NSIS.template.in: change both together.
inline constexpr wchar_t QUIT_WINDOW_CLASS[] = L"Tessarune.QuitWindow";

class QuitWindow
{
public:
    // Makes the window on the calling thread, whose message loop serves it;
    // on_close runs there, inside the window procedure, once per WM_CLOSE.
    explicit QuitWindow(std::function<void()> on_close);
    ~QuitWindow();
    QuitWindow(const QuitWindow &) = delete;
    QuitWindow &operator=(const QuitWindow &) = delete;

    HWND handle() const { return window_; }
    // Why there is no window (English), when handle() is null.
    const std::string &error() const { return error_; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    std::function<void()> on_close_;
    HWND window_ = nullptr;
    std::string error_;
};

} // namespace tessarune::platform
