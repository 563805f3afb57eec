/*
 * Wraps QClipboard as a copier that fetches the clipboard at each call and leaves the error string
 * untouched.
 */
#include "tray/platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tessarune {

TextCopier qt_clipboard_copier()
{
    return [](const QString &text, QString *) {
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        return true;
    };
}

} // namespace tessarune
