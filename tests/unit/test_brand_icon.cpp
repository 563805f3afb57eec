// The program's icon: the copy in the resources (built into this test as into
// the program), replaced by a brand.ico or brand.png beside the executable.

#include "tray/brand_icon.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessarune;

namespace {

QImage image_of(const QIcon &icon)
{
    // Icons cannot be compared directly, so both sides are drawn at one size. The fixed format
    // matters because images of different formats do not compare equal.
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Each file in a colour of its own, so the icon tells which one it came from.
QColor colour_for(const QString &relative)
{
    // The two lists run in parallel. A name that is not listed gives index -1, for which value()
    // returns magenta.
    static const QStringList names{"brand.ico", "assets/brand.ico", "brand.png", "assets/brand.png"};
    static const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow};
    return colours.value(static_cast<int>(names.indexOf(relative)), Qt::magenta);
}

bool write_solid_image(const QString &path, QColor colour)
{
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(colour);
    // The folder is made first, since assets does not exist in a fresh temporary folder. The
    // suffix of the path decides the image format that save() writes.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && image.save(path);
}

bool write_bytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Comparing the count makes a short write fail as well as an error, which gives -1.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly)
           && file.write(bytes) == bytes.size();
}

} // namespace

class TestBrandIcon : public QObject
{
    Q_OBJECT

private slots:
    void lookup_order()
    {
        // The folder E need not exist: the list is only built from the names, with the resource
        // last as the one to fall back on.
        QCOMPARE(icon_candidates(QStringLiteral("brand.png"), QStringLiteral("E")),
                 (QStringList{"E/brand.png", "E/assets/brand.png", ":/brand.png"}));
        QCOMPARE(ico_candidates(),
                 icon_candidates(QStringLiteral("brand.ico"), QCoreApplication::applicationDirPath()));
        QCOMPARE(png_candidates(),
                 icon_candidates(QStringLiteral("brand.png"), QCoreApplication::applicationDirPath()));
    }

    void resources_hold_the_icon()
    {
        // Both files are built in and load, so the lookup always ends at them.
        for (const char *name : {":/brand.ico", ":/brand.png"}) {
            QVERIFY2(QFileInfo(QLatin1String(name)).isFile(), name);
            QVERIFY2(!QIcon(QLatin1String(name)).isNull(), name);
        }
        // This holds only while no brand file lies beside the test program or in an assets folder
        // there, since those come first in the lists.
        QCOMPARE(find_brand_ico(), std::optional(QStringLiteral(":/brand.ico")));
        QCOMPARE(find_brand_png(), std::optional(QStringLiteral(":/brand.png")));
        const QImage built_in = image_of(qicon_from_brand());
        QCOMPARE(built_in, image_of(QIcon(QStringLiteral(":/brand.ico"))));
        // If the lookup had fallen back to the system's computer icon, this is where it would
        // show.
        QVERIFY(built_in != image_of(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)));
    }

    // Files put beside the executable, and which one the icon shows: every
    // .ico (the built-in one included) before any .png; an .ico that does not
    // load hands over to the .png list.
    void files_beside_the_executable_data()
    {
        // The files column gets real images and the unreadable one gets text under an image's
        // name. A used path that starts with a colon is a resource; others are relative to the
        // temporary folder.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("unreadable");
        QTest::addColumn<QString>("used");
        QTest::newRow("nothing: the built-in ico") << QStringList{} << QStringList{} << ":/brand.ico";
        QTest::newRow("png beside loses to the built-in ico")
            << QStringList{"brand.png"} << QStringList{} << ":/brand.ico";
        QTest::newRow("png in assets loses too") << QStringList{"assets/brand.png"} << QStringList{} << ":/brand.ico";
        QTest::newRow("ico beside wins over a png beside")
            << QStringList{"brand.png", "brand.ico"} << QStringList{} << "brand.ico";
        QTest::newRow("ico in assets") << QStringList{"assets/brand.ico"} << QStringList{} << "assets/brand.ico";
        // The assets file is written first, so the result cannot come from the order of writing.
        QTest::newRow("beside before assets")
            << QStringList{"assets/brand.ico", "brand.ico"} << QStringList{} << "brand.ico";
        QTest::newRow("unreadable ico beside: the png beside")
            << QStringList{"brand.png"} << QStringList{"brand.ico"} << "brand.png";
        // Only the first .ico that exists is tried. When it fails, the built-in .ico is passed
        // over too, although it would load, and the .png list decides.
        QTest::newRow("unreadable ico beside, no png: the built-in png")
            << QStringList{} << QStringList{"brand.ico"} << ":/brand.png";
    }
    void files_beside_the_executable()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, unreadable);
        QFETCH(QString, used);
        QTemporaryDir exe;
        QVERIFY(exe.isValid());
        for (const QString &file : files)
            QVERIFY(write_solid_image(exe.filePath(file), colour_for(file)));
        for (const QString &file : unreadable)
            QVERIFY(write_bytes(exe.filePath(file), "not an image"));

        // The lists are built for the temporary folder, so nothing has to be written beside the
        // test program itself.
        const QIcon icon = qicon_from_candidates(icon_candidates(QStringLiteral("brand.ico"), exe.path()),
                                                 icon_candidates(QStringLiteral("brand.png"), exe.path()));
        const QString expected_path = used.startsWith(QLatin1Char(':')) ? used : exe.filePath(used);
        const QIcon expected(expected_path);
        // Without this, two icons that both failed to load could compare equal.
        QVERIFY(!expected.isNull());
        QCOMPARE(image_of(icon), image_of(expected));
        // The colour in the middle of the 32 by 32 image names the file it came from. The
        // resources have no such colour, so they are compared as images only.
        if (!used.startsWith(QLatin1Char(':')))
            QCOMPARE(image_of(icon).pixelColor(16, 16), colour_for(used));
    }

    void computer_icon_when_nothing_loads()
    {
        QTemporaryDir exe;
        QVERIFY(exe.isValid());
        QVERIFY(write_bytes(exe.filePath("brand.ico"), "not an image"));
        // These lists are written by hand because icon_candidates() would end them with a resource
        // that loads, and the last fallback would never be reached.
        const QStringList icos{exe.filePath("brand.ico")};
        const QStringList pngs{exe.filePath("brand.png")};
        QCOMPARE(image_of(qicon_from_candidates(icos, pngs)),
                 image_of(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)));
    }
};

// Pixmaps and the style need a QApplication, so the variant without a GUI would not do.
QTEST_MAIN(TestBrandIcon)
#include "test_brand_icon.moc"
