/*
 * Creates a hidden window and turns each WM_CLOSE it receives into a call of on_close_. The
 * constructor passes this through CreateWindowExW, and the static procedure stores it in the
 * window's user data to reach the object later. The object must therefore stay at one address
 * until its destructor destroys the window.
 */
#include "tray/platform/quit_window_windows.h"

#include "base/platform/run_at_login_windows_detail.h"

namespace tessarune::platform {

QuitWindow::QuitWindow(std::function<void()> on_close) : on_close_(std::move(on_close))
{
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &QuitWindow::procedure;
    wc.hInstance = module;
    wc.lpszClassName = QUIT_WINDOW_CLASS;
    // A second QuitWindow in the same process finds the class registered and goes on to use it.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        error_ = detail::describe_win32_error("RegisterClassExW", GetLastError());
        return;
    }
    // Never shown; a tool window, so that it would get no taskbar button if it were.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, QUIT_WINDOW_CLASS, L"Tessarune", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              module, this);
    if (window_ == nullptr)
        error_ = detail::describe_win32_error("CreateWindowExW", GetLastError());
}

QuitWindow::~QuitWindow()
{
    // DestroyWindow works only on the thread that created the window, so the object must be
    // destroyed there.
    if (window_ != nullptr)
        DestroyWindow(window_);
}

LRESULT CALLBACK QuitWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Still goes on to DefWindowProcW below: a zero result for WM_NCCREATE would make
    // CreateWindowExW fail.
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_CLOSE) {
        // Not DefWindowProc's DestroyWindow: the program ends itself, and the
        // window goes with it.
        if (auto *self = reinterpret_cast<QuitWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            self->on_close_();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace tessarune::platform
