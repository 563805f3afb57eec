#pragma once
// Qt's own texts (standard dialog buttons, the line edit's context menu, and
// the like) in Japanese, as the rest of the program is, whatever the
// system's language: Qt's qtbase_ja.qm, beside the program on Windows
// (translations/), in Qt's translations folder on Linux.

#include <QString>
#include <QStringList>

class QCoreApplication;

namespace tessarune {

// Where qtbase_ja.qm is looked for, first to last: the program's own
// translations folder, then Qt's.
QStringList qt_translation_dirs();

// Loads qtbase_ja.qm from the first of dirs that has it and installs it in
// app (the translator is app's child), for the texts of Qt's widgets and
// dialogs only: the system's error descriptions that Qt words (and the log
// quotes) stay English. False, and why in *error, when none
// could be loaded: Qt's texts then stay English.
bool install_qt_translation(QCoreApplication &app, const QStringList &dirs, QString *error = nullptr);

} // namespace tessarune
