#pragma once
// The Windows clipboard written directly: the text goes into global memory
// that the system owns from then on, so it stays pasteable after the program
// has gone (even when it is killed). QClipboard would hand the clipboard an
// OLE object that renders on demand, from this process, until a clean exit.
// Free of Qt, so that it is built and tested on its own under Wine.

#include "base/platform/windows_api.h"

#include <string>
#include <string_view>

namespace tessarune::platform {

class ClipboardTextWriter
{
public:
    // How long a copy waits, in all, for another program that has the
    // clipboard open (they hold it for a few milliseconds at a time).
    static constexpr DWORD OPEN_WAIT_MSECS = 250;

    // A hidden message-only window owns what this writer puts on the
    // clipboard; made on the calling thread, which every later call must be.
    ClipboardTextWriter();
    ~ClipboardTextWriter();
    ClipboardTextWriter(const ClipboardTextWriter &) = delete;
    ClipboardTextWriter &operator=(const ClipboardTextWriter &) = delete;

    // Replaces the clipboard's contents with text as CF_UNICODETEXT (Windows
    // adds the ANSI and OEM forms itself). Retried while another program has
    // the clipboard open, up to OPEN_WAIT_MSECS, answering messages sent to
    // this thread meanwhile (that program may be waiting on one). False, with
    // the reason in English (UTF-8), when the text is not on the clipboard.
    bool put_text(std::wstring_view text, std::string *error);

private:
    HWND window_ = nullptr;
    std::string window_error_; // why there is no window, if there is none
};

} // namespace tessarune::platform
