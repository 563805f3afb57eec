// OSC address pattern matching: the wildcard forms, malformed patterns, and
// patterns built to make a backtracking matcher take forever.

#include "osc/osc_pattern.h"

#include <QTest>

#include <string>

using namespace tessarune::osc;

class TestOscPattern : public QObject
{
    Q_OBJECT

private slots:
    void matches_data();
    void matches();
    void finds_pattern_chars_data();
    void finds_pattern_chars();
    void hostile_patterns_finish_data();
    void hostile_patterns_finish();
    void long_literal_addresses_still_match();
};

void TestOscPattern::matches_data()
{
    // Bytes, not QString, so the rows can hold bytes that are not UTF-8.
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("expected");

    struct Row
    {
        const char *pattern;
        const char *address;
        bool expected;
    };
    static const Row rows[] = {
        // No wildcards: plain equality.
        {"/avatar/parameters/url02", "/avatar/parameters/url02", true},
        {"/avatar/parameters/url02", "/avatar/parameters/url03", false},
        {"/avatar/parameters/url02", "/avatar/parameters/url0", false},
        {"/avatar/parameters/url0", "/avatar/parameters/url02", false},
        {"", "", true},
        {"/", "/", true},

        // '?': exactly one character, never '/'.
        {"/avatar/parameters/url0?", "/avatar/parameters/url02", true},
        {"/avatar/parameters/url0?", "/avatar/parameters/url0", false},
        {"/avatar/parameters/url0?", "/avatar/parameters/url012", false},
        {"/a?c", "/a/c", false},
        {"/???", "/abc", true},
        {"/?", "/日", true}, // one character, three bytes
        {"/??", "/日", false},
        {"/?", "/😀", true},         // four bytes
        {"/?", "/\xff", true},      // a stray byte counts as one character
        {"/?", "/\xe3\x81", false}, // a cut sequence is two stray bytes
        {"/??", "/\xe3\x81", true},
        {"/[\xff]", "/\xff", true},

        // '*': any run inside one part.
        {"/avatar/parameters/*", "/avatar/parameters/url02", true},
        {"/avatar/parameters/*", "/avatar/parameters/", true},
        {"/avatar/parameters/*", "/avatar/parameters/a/b", false},
        {"/avatar/*/url02", "/avatar/parameters/url02", true},
        {"/*/*/*", "/avatar/parameters/url02", true},
        {"/*/*", "/avatar/parameters/url02", false},
        {"/*", "/", true},
        {"/url*02", "/url02", true},
        {"/url*02", "/url0202", true},
        {"/url*02", "/url0203", false},
        {"/*url*", "/myurl", true},
        {"/a**b", "/ab", true},
        {"/a*b*c", "/aXbYc", true},
        {"/a*b*c", "/aXcYb", false},
        {"/*?", "/", false},
        {"/*?", "/x", true},

        // Brackets.
        {"/url0[123]", "/url02", true},
        {"/url0[123]", "/url04", false},
        {"/url0[1-3]", "/url03", true},
        {"/url0[1-3]", "/url00", false},
        {"/url0[!1-3]", "/url04", true},
        {"/url0[!1-3]", "/url02", false},
        {"/x[a-cx-z]", "/xy", true},
        {"/x[a-cx-z]", "/xm", false},
        {"/x[-a]", "/x-", true}, // '-' first is literal
        {"/x[a-]", "/x-", true}, // '-' last is literal
        {"/x[a-]", "/xb", false},
        {"/x[!-]", "/x-", false}, // '-' right after '!' is literal too
        {"/x[!-]", "/xa", true},
        {"/x[z-a]", "/xm", false}, // a reversed range holds nothing
        {"/x[]", "/x", false},     // the empty set matches no character
        {"/x[]", "/x]", false},
        {"/x[!]", "/xq", true},
        {"/x[*?]", "/x*", true}, // wildcards inside brackets are literal
        {"/x[*?]", "/xa", false},
        {"/x[日本]", "/x本", true}, // members are characters, not bytes
        {"/x[!日本]", "/x本", false},
        {"/x[あ-ん]", "/xこ", true},
        {"/x[a-z]", "/xA", false}, // case matters
        {"/x[ab]", "/xab", false}, // one character only

        // Braces.
        {"/{url,playlist}01", "/url01", true},
        {"/{url,playlist}01", "/playlist01", true},
        {"/{url,playlist}01", "/image01", false},
        {"/{a,ab}c", "/abc", true}, // the shorter choice must not hide the longer
        {"/{ab,a}bc", "/abc", true},
        {"/x{,y}", "/x", true}, // an empty choice
        {"/x{,y}", "/xy", true},
        {"/x{}", "/x", true},
        {"/{*,?}", "/*", true}, // wildcards inside braces are literal
        {"/{*,?}", "/a", false},
        {"/avatar/parameters/{url,image}0[1-3]", "/avatar/parameters/image03", true},
        {"/avatar/parameters/{url,image}0[1-3]", "/avatar/parameters/image04", false},

        // Malformed patterns match nothing, not even themselves.
        {"/url0[12", "/url01", false},
        {"/url0[12", "/url0[12", false},
        {"/{url,image", "/url", false},
        {"/{url/x}", "/{url/x}", false}, // a brace cannot span a '/'
        {"/[a/b]", "/a", false},
        {"/ok/[", "/ok/[", false},

        // Stray closers are literal.
        {"/a]", "/a]", true},
        {"/a}", "/a}", true},
        {"/a}", "/ab", false},

        // The address is never a pattern itself.
        {"/avatar/parameters/url02", "/avatar/parameters/url0?", false},
        {"/avatar/parameters/url0?", "/avatar/parameters/url0?", true},

        // Parts line up slash by slash.
        {"/a/*", "/a", false},
        {"/*", "/a/", false},
        {"/a//b", "/a//b", true},
        {"/a/*/b", "/a//b", true},
    };
    for (const Row &r : rows) {
        QTest::addRow("%s vs %s", r.pattern, r.address) << QByteArray(r.pattern) << QByteArray(r.address) << r.expected;
    }
}

void TestOscPattern::matches()
{
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, address);
    QFETCH(bool, expected);
    QCOMPARE(pattern_match(pattern.toStdString(), address.toStdString()), expected);
}

void TestOscPattern::finds_pattern_chars_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("expected");
    QTest::newRow("plain") << QStringLiteral("/avatar/parameters/url02") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other punctuation") << QStringLiteral("/a-b_c.d!e,f") << false;
    for (const char *c : {"?", "*", "[", "]", "{", "}"})
        QTest::addRow("%s", c) << QStringLiteral("/a") + QString::fromLatin1(c) << true;
}

void TestOscPattern::finds_pattern_chars()
{
    QFETCH(QString, address);
    QFETCH(bool, expected);
    QCOMPARE(has_pattern_chars(address.toStdString()), expected);
}

void TestOscPattern::hostile_patterns_finish_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("expected");

    QString stars = QStringLiteral("/");
    for (int i = 0; i < 30; ++i)
        stars += QStringLiteral("a*");
    QTest::newRow("a* x30 then b, no b") << stars + QStringLiteral("b") << QStringLiteral("/") + QString(60, u'a')
                                         << false;
    QTest::newRow("a* x30 then b, with b")
        << stars + QStringLiteral("b") << QStringLiteral("/") + QString(60, u'a') + QStringLiteral("b") << true;

    QString alts = QStringLiteral("/");
    for (int i = 0; i < 30; ++i)
        alts += QStringLiteral("{a,aa}");
    QTest::newRow("{a,aa} x30, no match")
        << alts + QStringLiteral("b") << QStringLiteral("/") + QString(45, u'a') << false;
    QTest::newRow("{a,aa} x30, match") << alts << QStringLiteral("/") + QString(45, u'a') << true;

    QTest::newRow("many ? and *") << QStringLiteral("/") + QStringLiteral("?*").repeated(40) + QStringLiteral("x")
                                  << QStringLiteral("/") + QString(200, u'y') << false;

    // Far past the work limit: refused quickly instead of grinding.
    QTest::newRow("huge") << QStringLiteral("/") + QStringLiteral("*a").repeated(20000)
                          << QStringLiteral("/") + QString(40000, u'a') << false;
}

void TestOscPattern::hostile_patterns_finish()
{
    QFETCH(QString, pattern);
    QFETCH(QString, address);
    QFETCH(bool, expected);
    const std::string p = pattern.toStdString();
    const std::string a = address.toStdString();
    // A backtracking matcher would not return from these within any test
    // timeout; the result itself is what is checked here.
    QCOMPARE(pattern_match(p, a), expected);
}

void TestOscPattern::long_literal_addresses_still_match()
{
    // Equality needs no matching work, so the work limit never applies to it.
    const std::string address = "/" + std::string(100000, 'p');
    QVERIFY(pattern_match(address, address));
    QVERIFY(!pattern_match(address, address + "q"));
    // An ordinary wildcard against a long but reasonable address still works.
    const std::string param = "/avatar/parameters/" + std::string(500, 'x');
    QVERIFY(pattern_match("/avatar/parameters/*", param));
    QVERIFY(pattern_match("/avatar/parameters/x*x", param));
}

QTEST_APPLESS_MAIN(TestOscPattern)
#include "test_osc_pattern.moc"
