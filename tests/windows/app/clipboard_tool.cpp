// The Windows clipboard as another program sees it, for the tests under Wine:
//   clipboard_tool hold MSECS   opens the clipboard (owned by a window of its
//                               own) and keeps it open for MSECS, as a
//                               clipboard manager or a remote desktop does
//                               for a moment; prints "held" once it has it
//   clipboard_tool read         prints the clipboard's text (UTF-8), exit 1
//                               when it holds none
// Built by tests/windows/app/program.sh with MinGW-w64 (-static).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

int hold(DWORD msecs)
{
    const HWND window = CreateWindowExW(0, L"STATIC", L"clipboard holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    for (int i = 0; i < 100 && !OpenClipboard(window); ++i)
        Sleep(20);
    if (GetOpenClipboardWindow() != window) {
        std::fprintf(stderr, "cannot open the clipboard: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(msecs);
    CloseClipboard();
    return 0;
}

int read()
{
    if (!OpenClipboard(nullptr)) {
        std::fprintf(stderr, "cannot open the clipboard: error %lu\n", GetLastError());
        return 2;
    }
    int status = 1;
    if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto *text = static_cast<const wchar_t *>(GlobalLock(data))) {
            const int wide = static_cast<int>(std::wcslen(text));
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
            std::string utf8(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, text, wide, utf8.data(), bytes, nullptr, nullptr);
            std::fwrite(utf8.data(), 1, utf8.size(), stdout);
            GlobalUnlock(data);
            status = 0;
        }
    }
    CloseClipboard();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "hold")
        return hold(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    if (argc == 2 && std::string(argv[1]) == "read")
        return read();
    std::fprintf(stderr, "usage: clipboard_tool hold MSECS | read\n");
    return 2;
}
