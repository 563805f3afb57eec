#include "tray/qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>
#include <string_view>

namespace tessarune {
namespace {

// Qt's translation covers its error strings too (a full disk's "No space left
// on device" is QIODevice's), and those reach the log, which stays English.
// So only what the user reads on screen is taken from it: the contexts of the
// widgets and dialogs the program shows.
constexpr const char *SCREEN_CONTEXTS[] = {
    "QPlatformTheme", // the standard buttons (OK, Cancel, Save, ...)
    "QDialogButtonBox",
    "QMessageBox",
    "QLineEdit",
    "QWidgetTextControl",
    "QUnicodeControlCharacterMenu",
    "QScrollBar",
    "QAbstractSpinBox",
    "QComboBox",
    "QShortcut",
    "QKeySequence",
    "QAccessibleButton",
    "QInputDialog",
    "QErrorMessage",
    "QMenu",
    "QMenuBar",
    "QToolButton",
    "QTabBar",
    "QDockWidget",
};

class ScreenTranslator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    QString translate(const char *context, const char *source_text, const char *disambiguation, int n) const override
    {
        if (!context)
            return {};
        const std::string_view name(context);
        for (const char *screen : SCREEN_CONTEXTS)
            if (name == screen)
                return QTranslator::translate(context, source_text, disambiguation, n);
        return {}; // not translated: Qt keeps its English text
    }
};

} // namespace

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
        auto translator = std::make_unique<ScreenTranslator>();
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
