// Trimming and code-point lengths, which every visible cut relies on.

#include "base/text.h"

#include <QtTest>

using namespace tessarune;

// Each test is driven by the table in the slot of the same name ending in _data. No row needs an
// application object, so the program runs without one.
class TestText : public QObject
{
    Q_OBJECT

private slots:
    void trim_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("ascii") << " \t a b \r\n"
                               << "a b";
        QTest::newRow("ideographic space") << QStringLiteral("\u3000x\u3000") << "x";
        QTest::newRow("no-break space") << QStringLiteral("\u00a0x\u00a0") << "x";
        QTest::newRow("em space and line separator") << QStringLiteral("\u2003x\u2028") << "x";
        // U+200B is a format character, not a Unicode space, so it must survive at the edge.
        QTest::newRow("zero-width space is not white space") << QStringLiteral("\u200bx") << QStringLiteral("\u200bx");
        QTest::newRow("only spaces") << QStringLiteral(" \u3000 ") << "";
    }
    void trim()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(trim_text(in), out);
    }

    void code_points_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("left");
        QTest::addColumn<int>("count");
        const QString clip = QStringLiteral("\U0001F4CB");
        QTest::newRow("bmp") << "abcdef" << 3 << "abc" << 6;
        QTest::newRow("astral counts once") << (clip + clip + "ab") << 2 << (clip + clip) << 4;
        // The text is four UTF-16 units long. Two code points take three of them; cutting at two
        // units would leave half of the surrogate pair.
        QTest::newRow("never splits a pair") << ("a" + clip + "b") << 2 << ("a" + clip) << 3;
        QTest::newRow("longer than text") << "ab" << 10 << "ab" << 2;
        // A high surrogate with no partner is still one step for both functions, so the count here
        // is 2.
        QTest::newRow("lone surrogate counts once") << QString(QChar(0xD800)) + "a" << 1 << QString(QChar(0xD800)) << 2;
    }
    void code_points()
    {
        QFETCH(QString, in);
        QFETCH(int, n);
        QFETCH(QString, left);
        QFETCH(int, count);
        QCOMPARE(left_code_points(in, n), left);
        QCOMPARE(code_point_count(in), count);
    }
};

QTEST_APPLESS_MAIN(TestText)
#include "test_text.moc"
