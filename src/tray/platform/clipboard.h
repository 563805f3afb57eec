#pragma once

#include <QString>

#include <functional>

namespace tessarune {

using TextCopier = std::function<void(const QString &text)>;

// The one way the program writes the clipboard: the trigger path, the tray
// menu and the settings dialog all call the copier this returns, so the last
// copy wins whichever part made it. On an X desktop it owns the CLIPBOARD
// selection on a connection of its own, served on the GUI thread; elsewhere it
// is QClipboard. Needs the QGuiApplication; the writer lives as long as it.
TextCopier clipboard_copier();

// QClipboard, for the platforms without a writer of their own.
TextCopier qt_clipboard_copier();

} // namespace tessarune
