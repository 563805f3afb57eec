#include "tray/platform/clipboard.h"

#include "tray/platform/clipboard_text_windows.h"

#include <QGuiApplication>

#include <memory>

namespace tessarune {

// Not QClipboard: Qt offers the text through OLE and renders it from this
// process when someone pastes, so a copy made just before a crash or a kill
// would be gone. The writer puts it in the system's keeping at once.
TextCopier clipboard_copier()
{
    // Another Qt platform (offscreen) keeps a clipboard of its own, which is
    // the one the process reads back.
    if (QGuiApplication::platformName() != QLatin1String("windows"))
        return qt_clipboard_copier();
    // The writer and its owner window live as long as the copier; what it
    // put on the clipboard stays there after both.
    auto writer = std::make_shared<platform::ClipboardTextWriter>();
    return [writer](const QString &text, QString *error) {
        std::string why;
        if (writer->put_text(std::wstring_view(reinterpret_cast<const wchar_t *>(text.utf16()),
                                               static_cast<std::size_t>(text.size())),
                             &why))
            return true;
        if (error)
            *error = QString::fromStdString(why);
        return false;
    };
}

} // namespace tessarune
