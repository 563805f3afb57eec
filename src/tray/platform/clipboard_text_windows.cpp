#include "tray/platform/clipboard_text_windows.h"

#include "base/failure.h"
#include "base/platform/run_at_login_windows_detail.h"

#include <cstring>
#include <memory>

namespace tessarune::platform {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"Tessarune.ClipboardOwner";

HINSTANCE this_module()
{
    return GetModuleHandleW(nullptr);
}

bool register_window_class()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = this_module();
    wc.lpszClassName = WINDOW_CLASS;
    // Registered once per process; a second writer finds it there.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::string win32_error(const char *operation)
{
    return detail::describe_win32_error(operation, GetLastError());
}

// Closes the clipboard on every way out.
struct OpenClipboardScope
{
    ~OpenClipboardScope() { CloseClipboard(); }
};

struct GlobalFreer
{
    void operator()(void *memory) const noexcept { GlobalFree(memory); }
};
using GlobalMemory = std::unique_ptr<void, GlobalFreer>;

// Waits up to msecs, running the messages that other threads and programs
// send to this one: a program that holds the clipboard open may be waiting
// for this thread's answer (to render a format it offered, say).
void wait_answering_sent_messages(DWORD msecs)
{
    const ULONGLONG until = GetTickCount64() + msecs;
    for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
        const DWORD left = static_cast<DWORD>(until - now);
        if (MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_SENDMESSAGE, 0) == WAIT_TIMEOUT)
            return;
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

std::string holder_of_the_clipboard()
{
    const HWND holder = GetOpenClipboardWindow();
    DWORD process = 0;
    if (holder == nullptr || GetWindowThreadProcessId(holder, &process) == 0 || process == 0)
        return "another program keeps the clipboard open";
    return "process " + std::to_string(process) + " keeps the clipboard open";
}

} // namespace

ClipboardTextWriter::ClipboardTextWriter()
{
    if (!register_window_class()) {
        window_error_ = win32_error("RegisterClassExW");
        return;
    }
    window_ = CreateWindowExW(0, WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(), nullptr);
    if (window_ == nullptr)
        window_error_ = win32_error("CreateWindowExW");
}

ClipboardTextWriter::~ClipboardTextWriter()
{
    // What it put on the clipboard stays there: the memory is the system's.
    if (window_ != nullptr)
        DestroyWindow(window_);
}

bool ClipboardTextWriter::put_text(std::wstring_view text, std::string *error)
{
    // Without an owner window EmptyClipboard leaves the clipboard ownerless
    // and SetClipboardData then fails.
    if (window_ == nullptr)
        return fail_with(error, "no window to own the clipboard: " + window_error_);

    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    GlobalMemory memory(GlobalAlloc(GMEM_MOVEABLE, bytes));
    if (!memory)
        return fail_with(error, win32_error("GlobalAlloc"));
    {
        void *const target = GlobalLock(memory.get());
        if (target == nullptr)
            return fail_with(error, win32_error("GlobalLock"));
        std::memcpy(target, text.data(), text.size() * sizeof(wchar_t));
        static_cast<wchar_t *>(target)[text.size()] = L'\0';
        GlobalUnlock(memory.get());
    }

    // Another program has the clipboard open for a moment: wait a little
    // longer each time, OPEN_WAIT_MSECS in all.
    DWORD waited = 0;
    DWORD pause = 5;
    while (!OpenClipboard(window_)) {
        if (waited >= OPEN_WAIT_MSECS) {
            const DWORD code = GetLastError();
            return fail_with(error, holder_of_the_clipboard() + " ("
                                        + detail::describe_win32_error("OpenClipboard", code) + ", still after "
                                        + std::to_string(waited) + " ms)");
        }
        const DWORD step = pause < OPEN_WAIT_MSECS - waited ? pause : OPEN_WAIT_MSECS - waited;
        wait_answering_sent_messages(step);
        waited += step;
        pause *= 2;
    }
    const OpenClipboardScope open;
    if (!EmptyClipboard())
        return fail_with(error, win32_error("EmptyClipboard"));
    if (SetClipboardData(CF_UNICODETEXT, memory.get()) == nullptr)
        return fail_with(error, win32_error("SetClipboardData"));
    // The system owns the memory now.
    static_cast<void>(memory.release());
    return true;
}

} // namespace tessarune::platform
