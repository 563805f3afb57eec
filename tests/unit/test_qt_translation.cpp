// Qt's own texts in Japanese: the standard buttons and the line edit's
// context menu, from Qt's qtbase_ja.qm.

#include "tray/qt_translation.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace tessarune;

class TestQtTranslation : public QObject
{
    Q_OBJECT

    static QString cancel_text()
    {
        const QDialogButtonBox box(QDialogButtonBox::Cancel);
        return box.button(QDialogButtonBox::Cancel)->text();
    }

    static QStringList line_edit_menu()
    {
        QLineEdit edit;
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList texts;
        for (const QAction *action : menu->actions())
            if (!action->isSeparator())
                texts << action->text();
        return texts;
    }

private slots:
    // Before any is installed: nothing found is said, and Qt stays English.
    void missing_translation_is_reported()
    {
        const QTemporaryDir empty;
        QString error;
        QVERIFY(!install_qt_translation(*qApp, {empty.path()}, &error));
        QVERIFY2(error.startsWith(QStringLiteral("no qtbase_ja.qm in ")), qPrintable(error));
        QCOMPARE(cancel_text(), QStringLiteral("Cancel"));
    }

    void qt_texts_become_japanese()
    {
        const QTemporaryDir empty;
        QString error;
        QVERIFY2(install_qt_translation(*qApp, {empty.path(), QStringLiteral(QT_TRANSLATIONS_DIR)}, &error),
                 qPrintable(error));
        QCOMPARE(cancel_text(), QStringLiteral("キャンセル"));
        const QStringList menu = line_edit_menu();
        QVERIFY2(std::any_of(menu.cbegin(), menu.cend(),
                             [](const QString &text) { return text.startsWith(QStringLiteral("コピー")); }),
                 qPrintable(menu.join(QLatin1Char('|'))));
        // What the log quotes stays English: the reason of a write to a full
        // disk is Qt's wording of ENOSPC, which qtbase_ja.qm also translates.
        QCOMPARE(QCoreApplication::translate("QIODevice", "No space left on device"),
                 QStringLiteral("No space left on device"));
        QFile folder(QDir::tempPath());
        QVERIFY(!folder.open(QIODevice::WriteOnly));
        QVERIFY2(!folder.errorString().contains(QRegularExpression(QStringLiteral("[\\x{3040}-\\x{30ff}]"))),
                 qPrintable(folder.errorString()));
    }

#ifndef Q_OS_WIN
    // The program's own list finds Qt's translations folder on Linux.
    void default_dirs_include_qts_own()
    {
        QVERIFY(qt_translation_dirs().contains(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
        QVERIFY(
            QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ja.qm")));
    }
#endif
};

QTEST_MAIN(TestQtTranslation)
#include "test_qt_translation.moc"
