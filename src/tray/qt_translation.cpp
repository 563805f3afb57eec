#include "tray/qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace tessarune {

QStringList qt_translation_dirs()
{
    return {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

bool install_qt_translation(QCoreApplication &app, const QStringList &dirs, QString *error)
{
    for (const QString &dir : dirs) {
        if (!QFileInfo::exists(dir + QStringLiteral("/qtbase_ja.qm")))
            continue;
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(QStringLiteral("qtbase_ja"), dir)
            || !QCoreApplication::installTranslator(translator.get())) {
            if (error)
                *error = QDir::toNativeSeparators(dir) + QStringLiteral("/qtbase_ja.qm cannot be loaded");
            return false;
        }
        // Installed: it lives as long as the application.
        translator.release()->setParent(&app);
        return true;
    }
    if (error)
        *error = QStringLiteral("no qtbase_ja.qm in ") + QDir::toNativeSeparators(dirs.join(QStringLiteral(", ")));
    return false;
}

} // namespace tessarune
