#include "tray/platform/clipboard.h"

namespace tessarune {

// Windows' clipboard call returns when the text is there: QClipboard is enough.
TextCopier clipboard_copier()
{
    return qt_clipboard_copier();
}

} // namespace tessarune
