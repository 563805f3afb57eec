// UTF-8 <-> UTF-16 for the Windows API: every path, name and message that
// goes through a wide-character call passes here, so a wrong unit or a
// silently replaced byte would change which file or key is used.

#include "base/platform/wide_windows.h"

#include <QtTest>

#include <string>

using namespace tessarune;

namespace {

QString from_wide(const std::wstring &text)
{
    // wchar_t is one UTF-16 unit on Windows; lone surrogates survive as they are.
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(text.data()), static_cast<qsizetype>(text.size()));
}

std::wstring to_wide(const QString &text)
{
    return std::wstring(reinterpret_cast<const wchar_t *>(text.utf16()), static_cast<std::size_t>(text.size()));
}

std::string bytes(const QByteArray &text)
{
    return std::string(text.constData(), static_cast<std::size_t>(text.size()));
}

} // namespace

class TestWideText : public QObject
{
    Q_OBJECT

private slots:
    // Texts that are valid in both forms, each spelled twice: as UTF-8 bytes
    // and as the compiler's own UTF-16.
    void both_ways_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("utf16");
        QTest::addColumn<int>("units");
        QTest::newRow("ascii") << QByteArray("C:\\Program Files\\Tessarune\\tessarune.exe")
                               << QString::fromUtf16(u"C:\\Program Files\\Tessarune\\tessarune.exe") << 40;
        QTest::newRow("japanese") << QByteArray(
            "C:\\\xe3\x83\xa6\xe3\x83\xbc\xe3\x82\xb6\xe3\x83\xbc\\\xe8\xa8\xad\xe5\xae\x9a")
                                  << QString::fromUtf16(u"C:\\ユーザー\\設定") << 10;
        // Outside the BMP: two UTF-16 units each, high surrogate first.
        QTest::newRow("emoji") << QByteArray("\xf0\x9f\x93\x8b \xf0\x9f\x8e\x89")
                               << QString::fromUtf16(u"\U0001F4CB \U0001F389") << 5;
        QTest::newRow("mixed") << QByteArray("\xc3\xa9\xe3\x83\x84\xf0\x9f\x93\x8b/")
                               << QString::fromUtf16(u"é\u30c4\U0001F4CB/") << 5;
        QTest::newRow("empty") << QByteArray() << QString() << 0;
        // A NUL is a character like any other here; callers that must not
        // pass one on (a registry string) refuse it themselves.
        QTest::newRow("inner nul") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3) << 3;
        QTest::newRow("last code point") << QByteArray("\xf4\x8f\xbf\xbf") << QString::fromUtf16(u"\U0010FFFF") << 2;
    }
    void both_ways()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, utf16);
        QFETCH(int, units);
        QCOMPARE(utf16.size(), units);

        std::wstring wide = L"left over";
        QVERIFY(platform::utf8_to_wide(bytes(utf8), wide));
        QCOMPARE(from_wide(wide), utf16);
        QCOMPARE(wide.size(), static_cast<std::size_t>(units));

        QCOMPARE(QByteArray::fromStdString(platform::wide_to_utf8(to_wide(utf16))), utf8);
    }

    void emoji_is_a_surrogate_pair()
    {
        std::wstring wide;
        QVERIFY(platform::utf8_to_wide("\xf0\x9f\x93\x8b", wide));
        QCOMPARE(wide.size(), std::size_t{2});
        QCOMPARE(static_cast<unsigned>(wide[0]), 0xD83Du);
        QCOMPARE(static_cast<unsigned>(wide[1]), 0xDCCBu);
    }

    // Bytes that are not UTF-8 are refused, never replaced: a path with a
    // U+FFFD in it would name another file. The output is left as it was.
    void invalid_utf8_is_refused_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::newRow("stray continuation byte") << QByteArray("a\x80z");
        QTest::newRow("cut-off sequence") << QByteArray("C:\\\xe3\x83");
        QTest::newRow("cut-off before ascii") << QByteArray("\xe3\x83z");
        QTest::newRow("0xff") << QByteArray("\xff\xfe");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf");
        QTest::newRow("overlong nul") << QByteArray("a\xc0\x80");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80");
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
        QTest::newRow("five-byte form") << QByteArray("\xf8\x88\x80\x80\x80");
    }
    void invalid_utf8_is_refused()
    {
        QFETCH(QByteArray, utf8);
        std::wstring wide = L"left over";
        QVERIFY(!platform::utf8_to_wide(bytes(utf8), wide));
        QCOMPARE(from_wide(wide), QStringLiteral("left over"));
    }

    // Windows lets a name hold a lone surrogate; in UTF-8 it becomes U+FFFD,
    // and the valid text around it stays.
    void unpaired_surrogate_becomes_replacement_data()
    {
        QTest::addColumn<QString>("utf16");
        QTest::addColumn<QByteArray>("utf8");
        const QByteArray replacement("\xef\xbf\xbd");
        QTest::newRow("lone high") << QString::fromUtf16(u"a\xd800z", 3) << "a" + replacement + "z";
        QTest::newRow("lone low") << QString::fromUtf16(u"\xdc00", 1) << replacement;
        QTest::newRow("high at the end") << QString::fromUtf16(u"\U0001F4CB\xd83d", 3)
                                         << QByteArray("\xf0\x9f\x93\x8b") + replacement;
        QTest::newRow("pair reversed") << QString::fromUtf16(u"\xdccb\xd83d", 2) << replacement + replacement;
    }
    void unpaired_surrogate_becomes_replacement()
    {
        QFETCH(QString, utf16);
        QFETCH(QByteArray, utf8);
        QCOMPARE(QByteArray::fromStdString(platform::wide_to_utf8(to_wide(utf16))), utf8);
    }
};

QTEST_GUILESS_MAIN(TestWideText)
#include "test_wide_text.moc"
