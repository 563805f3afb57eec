#pragma once

#include <QString>

#include <functional>

namespace tessarune {

// Puts text where the user pastes it. False, with the reason in English in
// *error (which may be null), when the text is not there: the caller then
// reports the failure and says nothing of a copy.
using TextCopier = std::function<bool(const QString &text, QString *error)>;

// The one way the program writes the clipboard: the trigger path, the tray
// menu and the settings dialog all call the copier this returns, so the last
// copy wins whichever part made it. On an X desktop it owns the CLIPBOARD
// selection on a connection of its own, served on the GUI thread; on Windows
// it hands the text to the system's clipboard at once; elsewhere it is
// QClipboard. Needs the QGuiApplication; the writer lives as long as it.
TextCopier clipboard_copier();

// QClipboard, for the platforms without a writer of their own. It cannot tell
// a failure, so it always answers true.
TextCopier qt_clipboard_copier();

} // namespace tessarune
