// The OSC codec: byte-exact encodings, decoding of every type tag, bytes made
// by liblo (an independent OSC implementation), and hostile datagrams.

#include "osc/osc_codec.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <bit>
#include <limits>

using namespace tessarune::osc;

// Registering these types lets QTest store them in data columns and QFETCH read them back. The
// declarations sit outside any namespace and before the first addColumn that names the type,
// because the metatype must be known where the template is used.
Q_DECLARE_METATYPE(tessarune::osc::Value)
Q_DECLARE_METATYPE(tessarune::osc::Message)
Q_DECLARE_METATYPE(std::vector<tessarune::osc::Value>)
Q_DECLARE_METATYPE(std::vector<tessarune::osc::Message>)

// Found by argument-dependent lookup, so QCOMPARE prints our values readably.
namespace tessarune::osc {
// QTest takes ownership of the returned text and releases it with delete[], so the temporary
// std::string is copied with qstrdup. Returning c_str() directly would hand out a pointer that
// dies with the temporary.
char *toString(const Value &v)
{
    return qstrdup(to_debug_string(v).c_str());
}
char *toString(const Message &m)
{
    return qstrdup(to_debug_string(m).c_str());
}
// The separator goes in front of an item only once s holds text, so two messages print as "first,
// second" without a leading comma, and an empty list prints as an empty string.
char *toString(const std::vector<Message> &list)
{
    std::string s;
    for (const Message &m : list)
        s += (s.empty() ? "" : ", ") + to_debug_string(m);
    return qstrdup(s.c_str());
}
} // namespace tessarune::osc

namespace {

// A byte string literal with its embedded NULs kept (the terminating one dropped).
template <std::size_t N>
QByteArray B(const char (&s)[N])
{
    // N counts the NUL that the compiler adds, so B("/a\0\0") has N = 5 and yields 4 bytes.
    // Passing the length matters: the constructor without one would stop at the first NUL.
    return QByteArray(s, N - 1);
}

// This copies the bytes, so the result stays valid when the argument is a temporary, such as the
// direct return value of encode_message.
QByteArray qba(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
}

// The opposite of qba. Each char is converted to uint8_t, so a byte stored as -1 arrives as 0xff.
// It is needed where an already built QByteArray becomes an element of encode_bundle.
std::vector<uint8_t> bytes(const QByteArray &a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

// QByteArray keeps a NUL behind its last byte, so a read one past the end would go unnoticed
// through this wrapper. Tests that look for overreads call decode_packet with an exactly sized
// vector instead.
bool decode(const QByteArray &a, std::vector<Message> &out)
{
    return decode_packet(reinterpret_cast<const uint8_t *>(a.constData()), static_cast<std::size_t>(a.size()), out);
}

// OSC_FIXTURE_DIR has to be a string literal macro, since it is pasted onto "/" at compile time. A
// file that cannot be opened aborts the whole run through qFatal; an empty array would otherwise
// reach code that picks a random position inside it.
QByteArray fixture(const char *name)
{
    QFile f(QStringLiteral(OSC_FIXTURE_DIR "/") + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return f.readAll();
}

// The text the chat box receives after a copy, with kana, kanji and an emoji
// outside the Basic Multilingual Plane.
const char *const CHAT_TEXT = "📋 コピーしました: 日本語😀";

// Both parameters are taken by value and moved into the message, so callers can pass literals and
// brace lists without an extra copy of the argument vector.
Message msg(std::string address, std::vector<Value> args)
{
    return Message{std::move(address), std::move(args)};
}

} // namespace

// QTest finds the private slots through the meta-object and runs them in declaration order. Before
// a slot X it calls X_data, if there is one, and then runs X once for each row, so the two names
// must keep matching. A new test has to be declared here as a private slot or it is not run.
class TestOscCodec : public QObject
{
    Q_OBJECT

private slots:
    void encodes_exact_bytes_data();
    void encodes_exact_bytes();

    void decodes_every_type_tag_data();
    void decodes_every_type_tag();

    void round_trips_data();
    void round_trips();
    void keeps_float_bits_exactly();

    void matches_liblo_bytes_data();
    void matches_liblo_bytes();
    void decodes_liblo_nested_bundle_in_order();

    void rejects_malformed_data();
    void rejects_malformed();
    void rejects_every_truncation_data();
    void rejects_every_truncation();
    void failure_appends_nothing();
    void appends_after_existing_messages();
    void nested_bundles_decode_depth_first_in_order();
    void bundle_depth_limit();
    void survives_mutated_datagrams();

    void truthiness_data();
    void truthiness();
    void debug_strings_data();
    void debug_strings();
};

// ---------------------------------------------------------------- encoding

void TestOscCodec::encodes_exact_bytes_data()
{
    // The column order is the order of the << values in each row, and the names and types must
    // agree with the QFETCH lines in encodes_exact_bytes. A mismatch shows up only at run time.
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::vector<Value>>("args");
    QTest::addColumn<QByteArray>("expected");

    // The address has 14 characters and 2 NULs, 16 bytes. The four characters ",sTF" leave no room
    // for a NUL, so the tags take 8. The text is 41 UTF-8 bytes plus 3 of padding, 44. T and F
    // live in the tag string alone and add no argument bytes, giving 68 in total.
    QTest::newRow("chatbox ,sTF with Japanese and emoji")
        << QStringLiteral("/chatbox/input") << std::vector<Value>{std::string(CHAT_TEXT), true, false}
        << B("/chatbox/input\0\0"
             ",sTF\0\0\0\0")
               + QByteArray::fromHex("f09f938b20e382b3e38394e383bce38197e381bee38197e3819f3a20"
                                     "e697a5e69cace8aa9ef09f9880"
                                     "000000");
    // The address is 24 characters, already a multiple of four, and still gets four NULs because a
    // string must end in at least one. It therefore takes 28 bytes.
    QTest::newRow("reset ,F") << QStringLiteral("/avatar/parameters/url02") << std::vector<Value>{false}
                              << B("/avatar/parameters/url02\0\0\0\0"
                                   ",F\0\0");
    QTest::newRow(",i 1") << QStringLiteral("/avatar/parameters/url02") << std::vector<Value>{int32_t{1}}
                          << B("/avatar/parameters/url02\0\0\0\0"
                               ",i\0\0"
                               "\0\0\0\x01");
    // Integers go out in two's complement with the high byte first, so -2 becomes ff ff ff fe.
    QTest::newRow(",i negative") << QStringLiteral("/n") << std::vector<Value>{int32_t{-2}}
                                 << B("/n\0\0"
                                      ",i\0\0"
                                      "\xff\xff\xff\xfe");
    QTest::newRow(",f 0.5") << QStringLiteral("/avatar/parameters/url02") << std::vector<Value>{0.5f}
                            << B("/avatar/parameters/url02\0\0\0\0"
                                 ",f\0\0"
                                 "\x3f\0\0\0");
    // -0.0f == 0.0f is true in C++, so comparing values would miss a lost sign. Comparing bytes
    // catches it, as the sign is the top bit of the first byte.
    QTest::newRow(",f -0.0 keeps its sign") << QStringLiteral("/f") << std::vector<Value>{-0.0f}
                                            << B("/f\0\0"
                                                 ",f\0\0"
                                                 "\x80\0\0\0");
    // A message without arguments still carries a tag string: the comma alone, padded to four
    // bytes. The decoder relies on it and refuses a message that ends after its address.
    QTest::newRow("no arguments") << QStringLiteral("/a") << std::vector<Value>{}
                                  << B("/a\0\0"
                                       ",\0\0\0");
    // Together with the next row this pins the padding edge: 3 characters and a NUL fit one word
    // exactly, while 4 characters push the NUL into a second word.
    QTest::newRow("address of 3 chars fills 4 bytes") << QStringLiteral("/ab") << std::vector<Value>{}
                                                      << B("/ab\0"
                                                           ",\0\0\0");
    QTest::newRow("address of 4 chars needs 8 bytes") << QStringLiteral("/abc") << std::vector<Value>{}
                                                      << B("/abc\0\0\0\0"
                                                           ",\0\0\0");
    QTest::newRow("three tags plus comma need a second word")
        << QStringLiteral("/a") << std::vector<Value>{true, true, true}
        << B("/a\0\0"
             ",TTT\0\0\0\0");
    // A string literal must become a string, never the bool a pointer converts to.
    QTest::newRow("string literal") << QStringLiteral("/s") << std::vector<Value>{"abc"}
                                    << B("/s\0\0"
                                         ",s\0\0"
                                         "abc\0");
    // An empty string still takes one full word, since its terminating NUL is padded to four
    // bytes.
    QTest::newRow("empty string") << QStringLiteral("/s") << std::vector<Value>{std::string()}
                                  << B("/s\0\0"
                                       ",s\0\0"
                                       "\0\0\0\0");
    // The explicit length 5 keeps the NUL inside the std::string. On the wire a NUL ends the
    // string, so writing "cd" after it would put stray bytes where the padding belongs. This value
    // therefore does not survive a round trip: it would come back as "ab".
    QTest::newRow("string cut at an embedded NUL")
        << QStringLiteral("/s") << std::vector<Value>{std::string("ab\0cd", 5)}
        << B("/s\0\0"
             ",s\0\0"
             "ab\0\0");
    // A blob has a length field and no terminator, so an empty one is just the four zero bytes of
    // its size.
    QTest::newRow("empty blob") << QStringLiteral("/b") << std::vector<Value>{Blob{}}
                                << B("/b\0\0"
                                     ",b\0\0"
                                     "\0\0\0\0");
    // The size field holds the real length, 5, and not the padded length, 8. The three zero bytes
    // after the data are how the next argument gets back to a four-byte boundary.
    QTest::newRow("blob of 5 bytes") << QStringLiteral("/b") << std::vector<Value>{Blob{1, 2, 3, 4, 5}}
                                     << B("/b\0\0"
                                          ",b\0\0"
                                          "\0\0\0\x05"
                                          "\x01\x02\x03\x04\x05\0\0\0");
    QTest::newRow("every other type") << QStringLiteral("/x")
                                      << std::vector<Value>{Nil{},
                                                            Impulse{},
                                                            int64_t{-2},
                                                            1.0,
                                                            TimeTag{0x0102030405060708ULL},
                                                            Char{'A'},
                                                            Rgba{0x11223344},
                                                            Midi{{0x01, 0x90, 0x40, 0x7f}},
                                                            Symbol{"sym"}}
                                      << B("/x\0\0"
                                           ",NIhdtcrmS\0\0"
                                           "\xff\xff\xff\xff\xff\xff\xff\xfe"
                                           "\x3f\xf0\0\0\0\0\0\0"
                                           "\x01\x02\x03\x04\x05\x06\x07\x08"
                                           "\0\0\0A"
                                           "\x11\x22\x33\x44"
                                           "\x01\x90\x40\x7f"
                                           "sym\0");
}

void TestOscCodec::encodes_exact_bytes()
{
    QFETCH(QString, address);
    QFETCH(std::vector<Value>, args);
    QFETCH(QByteArray, expected);
    // This checks the table, not the encoder: a hand-written expectation with a miscounted NUL is
    // reported here before it can be mistaken for an encoding error.
    QCOMPARE(expected.size() % 4, 0);
    const std::string addr = address.toStdString();
    QCOMPARE(qba(encode_message(addr, args)), expected);
}

// ---------------------------------------------------------------- decoding

void TestOscCodec::decodes_every_type_tag_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Value>("expected");

    // A complete address of four bytes shared by all rows. Each row adds a tag string and the
    // argument bytes, so only the type under test differs.
    const QByteArray a = B("/p\0\0");
    // The smallest int32 has only its top bit set, so this row fails if the bytes are read in the
    // wrong order or the sign is lost.
    QTest::newRow("i") << a
                              + B(",i\0\0"
                                  "\x80\0\0\0")
                       << Value(std::numeric_limits<int32_t>::min());
    // 0xc0100000 has the sign bit set, an exponent of 1 after removing the bias, and a fraction of
    // 0.125, which gives -(1.125 * 2) = -2.25.
    QTest::newRow("f") << a
                              + B(",f\0\0"
                                  "\xc0\x10\0\0")
                       << Value(-2.25f);
    QTest::newRow("s") << a
                              + B(",s\0\0"
                                  "abcd\0\0\0\0")
                       << Value(std::string("abcd"));
    // The codec passes string bytes through without checking that they are UTF-8. Rejecting or
    // replacing them here would change what a sender wrote.
    QTest::newRow("s not UTF-8 kept as bytes") << a
                                                      + B(",s\0\0"
                                                          "\xff\xfe\0\0")
                                               << Value(std::string("\xff\xfe"));
    QTest::newRow("S") << a
                              + B(",S\0\0"
                                  "sym\0")
                       << Value(Symbol{"sym"});
    QTest::newRow("b") << a
                              + B(",b\0\0"
                                  "\0\0\0\x03"
                                  "\x01\x02\x03\0")
                       << Value(Blob{1, 2, 3});
    QTest::newRow("b empty") << a
                                    + B(",b\0\0"
                                        "\0\0\0\0")
                             << Value(Blob{});
    QTest::newRow("T") << a + B(",T\0\0") << Value(true);
    QTest::newRow("F") << a + B(",F\0\0") << Value(false);
    QTest::newRow("N") << a + B(",N\0\0") << Value(Nil{});
    QTest::newRow("I") << a + B(",I\0\0") << Value(Impulse{});
    // Bits are set in both the upper and the lower half, so swapping the two 32-bit words, or
    // reading just one, gives a different number than min() + 1.
    QTest::newRow("h") << a
                              + B(",h\0\0"
                                  "\x80\0\0\0\0\0\0\x01")
                       << Value(std::numeric_limits<int64_t>::min() + 1);
    QTest::newRow("d") << a
                              + B(",d\0\0"
                                  "\x40\x09\x21\xfb\x54\x44\x2d\x18")
                       << Value(3.141592653589793);
    QTest::newRow("t") << a
                              + B(",t\0\0"
                                  "\0\0\0\0\0\0\0\x01")
                       << Value(TimeTag{1});
    QTest::newRow("c") << a
                              + B(",c\0\0"
                                  "\0\0\0z")
                       << Value(Char{'z'});
    QTest::newRow("r") << a
                              + B(",r\0\0"
                                  "\xff\x80\x00\x7f")
                       << Value(Rgba{0xff80007f});
    QTest::newRow("m") << a
                              + B(",m\0\0"
                                  "\x00\xb0\x07\x64")
                       << Value(Midi{{0x00, 0xb0, 0x07, 0x64}});
}

void TestOscCodec::decodes_every_type_tag()
{
    QFETCH(QByteArray, datagram);
    QFETCH(Value, expected);
    std::vector<Message> out;
    QVERIFY(decode(datagram, out));
    QCOMPARE(out.size(), std::size_t{1});
    // Comparing the whole message checks the address and the number of arguments as well as the
    // value, so an extra or dropped argument fails too.
    QCOMPARE(out[0], msg("/p", {expected}));
}

void TestOscCodec::round_trips_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::vector<Value>>("args");

    QTest::newRow("chatbox") << QStringLiteral("/chatbox/input")
                             << std::vector<Value>{std::string(CHAT_TEXT), true, false};
    QTest::newRow("none") << QStringLiteral("/x") << std::vector<Value>{};
    // The comma and 15 tags fill 16 characters, so the tag string needs 20 bytes. Values at the
    // limits, such as an all-ones time tag and Char, would show truncation or a wrong sign
    // conversion.
    QTest::newRow("all types") << QStringLiteral("/all/types")
                               << std::vector<Value>{int32_t{-123},
                                                     1e-30f,
                                                     std::string("x"),
                                                     Blob{9},
                                                     true,
                                                     false,
                                                     Nil{},
                                                     Impulse{},
                                                     std::numeric_limits<int64_t>::max(),
                                                     -1e300,
                                                     TimeTag{~0ULL},
                                                     Char{0xFFFFFFFF},
                                                     Rgba{0},
                                                     Midi{{0, 0, 0, 0}},
                                                     Symbol{""}};
    // These values are exact bit patterns that compare equal to themselves, infinity included. NaN
    // does not, so it has its own test in keeps_float_bits_exactly.
    QTest::newRow("float extremes") << QStringLiteral("/f")
                                    << std::vector<Value>{std::numeric_limits<float>::denorm_min(),
                                                          std::numeric_limits<float>::max(),
                                                          -std::numeric_limits<float>::infinity(),
                                                          std::numeric_limits<double>::lowest()};
    // Lengths 0 to 4 need 0, 3, 2, 1 and 0 padding bytes. Length 300 is 00 00 01 2c in the size
    // field, so it also catches a size read from one byte alone. Each blob follows another, so one
    // wrong padding shifts all that come after.
    QTest::newRow("blobs at every padding")
        << QStringLiteral("/b")
        << std::vector<Value>{Blob{}, Blob{1}, Blob{1, 2}, Blob{1, 2, 3}, Blob{1, 2, 3, 4}, Blob(300, 0xAB)};
    // The brackets are ordinary address characters to the codec: the pattern has to come back
    // unchanged, not expanded or matched.
    QTest::newRow("pattern address") << QStringLiteral("/avatar/parameters/url0[1-3]") << std::vector<Value>{1.5f};
}

// Encoding and decoding are checked against each other here, so an error made the same way on both
// sides would pass. The byte tables and the liblo fixtures cover that case.
void TestOscCodec::round_trips()
{
    QFETCH(QString, address);
    QFETCH(std::vector<Value>, args);
    const std::string addr = address.toStdString();
    const QByteArray wire = qba(encode_message(addr, args));
    QCOMPARE(wire.size() % 4, 0);
    std::vector<Message> out;
    QVERIFY(decode(wire, out));
    QCOMPARE(out.size(), std::size_t{1});
    QCOMPARE(out[0], msg(addr, args));
}

void TestOscCodec::keeps_float_bits_exactly()
{
    // NaN never compares equal, so compare the bits; a quiet NaN with a
    // payload must not be normalised on the way through.
    const auto fnan = std::bit_cast<float>(uint32_t{0x7fc01234});
    // The sign bit and the low payload bits are both set. A codec that rebuilt NaN from a
    // constant, or passed the double through a float, would lose the 0xabcdef part.
    const auto dnan = std::bit_cast<double>(uint64_t{0xfff8000000abcdefULL});
    std::vector<Message> out;
    QVERIFY(decode(qba(encode_message("/nan", {fnan, dnan})), out));
    QCOMPARE(out.size(), std::size_t{1});
    QCOMPARE(out[0].args.size(), std::size_t{2});
    // std::get throws if the argument came back as another type, so this line also checks that the
    // float stayed a float and was not widened to double.
    QCOMPARE(std::bit_cast<uint32_t>(std::get<float>(out[0].args[0])), uint32_t{0x7fc01234});
    QCOMPARE(std::bit_cast<uint64_t>(std::get<double>(out[0].args[1])), uint64_t{0xfff8000000abcdefULL});
}

// ---------------------------------------------------------------- liblo bytes

void TestOscCodec::matches_liblo_bytes_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Message>("expected");

    const std::string url02 = "/avatar/parameters/url02";
    QTest::newRow("T") << fixture("url02_T.osc") << msg(url02, {true});
    QTest::newRow("F") << fixture("url02_F.osc") << msg(url02, {false});
    QTest::newRow("i") << fixture("url02_i1.osc") << msg(url02, {int32_t{1}});
    // A negative number in bytes from another implementation confirms that both sides agree on
    // two's complement and byte order.
    QTest::newRow("i negative") << fixture("volume_i_neg7.osc") << msg("/avatar/parameters/Volume", {int32_t{-7}});
    QTest::newRow("f") << fixture("url02_f05.osc") << msg(url02, {0.5f});
    QTest::newRow("s") << fixture("chatbox_s_abc.osc") << msg("/chatbox/input", {std::string("abc")});
    QTest::newRow("sTF") << fixture("chatbox_sTF.osc")
                         << msg("/chatbox/input",
                                {std::string("📋 コピーしました: https://example.com/album"), true, false});
    // The number does not fit in 32 bits, so a decoder that kept just one word would return
    // something else.
    QTest::newRow("h") << fixture("h_neg.osc") << msg("/test/h", {int64_t{-1234567890123}});
    QTest::newRow("d") << fixture("d_pi.osc") << msg("/test/d", {3.14159});
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through double would give
    // ...992. The mix of tags with and without data also checks that the latter do not move the
    // read position.
    QTest::newRow("mixed") << fixture("mixed.osc")
                           << msg("/test/mixed", {int32_t{42}, true, -2.25f, std::string("x"), Nil{}, Impulse{},
                                                  int64_t{9007199254740993}, -0.001, Symbol{"sym"}, Char{'A'},
                                                  Midi{{0x90, 0x41, 0x7f, 0x00}}});
    // The blobs grow from 1 to 5 bytes, and the int32 comes last as a marker: one miscounted
    // padding byte and it no longer reads as 7.
    QTest::newRow("b") << fixture("blobs.osc")
                       << msg("/test/blob",
                              {Blob{0xde}, Blob{0xde, 0xad}, Blob{0xde, 0xad, 0xbe}, Blob{0xde, 0xad, 0xbe, 0xef},
                               Blob{0xde, 0xad, 0xbe, 0xef, 0x00}, int32_t{7}});
    QTest::newRow("t") << fixture("timetag.osc") << msg("/test/t", {TimeTag{0x83aa7e8080000000ULL}});
}

// Each fixture is used in both directions. It must decode to the expected message, and encoding
// that message must give the fixture's bytes again, padding included.
void TestOscCodec::matches_liblo_bytes()
{
    QFETCH(QByteArray, datagram);
    QFETCH(Message, expected);
    std::vector<Message> out;
    QVERIFY(decode(datagram, out));
    QCOMPARE(out.size(), std::size_t{1});
    QCOMPARE(out[0], expected);
    QCOMPARE(qba(encode_message(expected.address, expected.args)), datagram);
}

void TestOscCodec::decodes_liblo_nested_bundle_in_order()
{
    const QByteArray datagram = fixture("bundle_nested.osc");
    const std::vector<Message> expected = {
        msg("/avatar/parameters/url01", {true}),
        msg("/avatar/parameters/url02", {int32_t{2}}),
        msg("/avatar/parameters/url03", {0.25f}),
        msg("/chatbox/input", {std::string("last")}),
    };
    std::vector<Message> out;
    QVERIFY(decode(datagram, out));
    QCOMPARE(out, expected);

    // Encodes the k-th expected message, so the bundle below is built from the same list the
    // decoder was checked against.
    const auto e = [&expected](int k) { return encode_message(expected[k].address, expected[k].args); };
    // A time tag has whole seconds in its upper 32 bits and the fraction in the lower, so 2ULL <<
    // 32 is second 2 exactly. The decoded list does not show the time tags, which makes this byte
    // comparison the one that checks them.
    const auto inner = encode_bundle(TimeTag{2ULL << 32}, {e(1), e(2)});
    QCOMPARE(qba(encode_bundle(TimeTag{1ULL << 32}, {e(0), inner, e(3)})), datagram);
}

// ---------------------------------------------------------------- hostile input

void TestOscCodec::rejects_malformed_data()
{
    QTest::addColumn<QByteArray>("datagram");

    // A bundle starts with 8 bytes of tag and 8 of time tag. After these 16 bytes come the
    // elements, each a four-byte size and then that many bytes. Rows below append a faulty element
    // to this valid head.
    const QByteArray bundle_head = B("#bundle\0"
                                     "\0\0\0\0\0\0\0\x01");
    // A valid message used as a building block, so that a rejection comes from what a row adds
    // around it and not from the message.
    const QByteArray ok_msg = B("/a\0\0"
                                ",i\0\0"
                                "\0\0\0\x01"); // 12 bytes

    QTest::newRow("empty") << QByteArray();
    // B drops the compiler's NUL, so B("\0") is a single zero byte and the datagram is 13 bytes
    // long.
    QTest::newRow("size not a multiple of 4") << ok_msg + B("\0");
    QTest::newRow("size not a multiple of 4, two extra bytes") << ok_msg + B("\0\0");
    QTest::newRow("address without /") << B("a\0\0\0"
                                            ",\0\0\0");
    QTest::newRow("empty address") << B("\0\0\0\0"
                                        ",\0\0\0");
    QTest::newRow("address without NUL") << B("/abc");
    // Eight characters and no NUL, with an aligned length. The search for the terminator has to
    // stop at the end of the datagram.
    QTest::newRow("address NUL beyond the end") << B("/abcdefg");
    // Padding that is not zero is refused. If it were accepted, two different datagrams would
    // decode to the same message and re-encoding could not restore the bytes.
    QTest::newRow("address padding not zero") << B("/a\0x"
                                                   ",\0\0\0");
    QTest::newRow("no type tag string") << B("/abc\0\0\0\0");
    QTest::newRow("type tags without comma") << B("/a\0\0"
                                                  "i\0\0\0"
                                                  "\0\0\0\x01");
    QTest::newRow("type tags without NUL") << B("/a\0\0"
                                                ",iii");
    QTest::newRow("unknown type tag") << B("/a\0\0"
                                           ",x\0\0");
    QTest::newRow("array tags refused") << B("/a\0\0"
                                             ",[i]\0\0\0\0"
                                             "\0\0\0\x01");
    QTest::newRow("int missing") << B("/a\0\0"
                                      ",i\0\0");
    QTest::newRow("int64 half there") << B("/a\0\0"
                                           ",h\0\0"
                                           "\0\0\0\x01");
    QTest::newRow("double half there") << B("/a\0\0"
                                            ",d\0\0"
                                            "\0\0\0\x01");
    QTest::newRow("timetag half there") << B("/a\0\0"
                                             ",t\0\0"
                                             "\0\0\0\x01");
    QTest::newRow("string argument without NUL") << B("/a\0\0"
                                                      ",s\0\0"
                                                      "abcd");
    QTest::newRow("string argument padding not zero") << B("/a\0\0"
                                                           ",s\0\0"
                                                           "ab\0\x01");
    // The length is still a multiple of four and the extra bytes are zero, so only a check that
    // the arguments used up the whole message rejects this.
    QTest::newRow("bytes after the last argument") << ok_msg + B("\0\0\0\0");
    QTest::newRow("more arguments than tags") << B("/a\0\0"
                                                   ",\0\0\0"
                                                   "\0\0\0\x01");
    // Rounding 0x7fffffff up to a multiple of four overflows a signed 32-bit integer. The size has
    // to be compared with the bytes left in a way that does not depend on that sum.
    QTest::newRow("huge blob size") << B("/a\0\0"
                                         ",b\0\0"
                                         "\x7f\xff\xff\xff"
                                         "\0\0\0\0");
    // Read as signed, this size is -1. Read as unsigned 32-bit, adding 3 for the padding wraps to
    // 2 and rounds down to 0, which would look like a blob that fits.
    QTest::newRow("blob size all ones (negative)") << B("/a\0\0"
                                                        ",b\0\0"
                                                        "\xff\xff\xff\xff"
                                                        "\0\0\0\0");
    QTest::newRow("blob longer than what is left") << B("/a\0\0"
                                                        ",b\0\0"
                                                        "\0\0\0\x05"
                                                        "abcd");
    // The five data bytes are there but the three padding bytes are not, so the datagram ends at
    // 17 bytes.
    QTest::newRow("blob padding missing") << B("/a\0\0"
                                               ",b\0\0"
                                               "\0\0\0\x05"
                                               "abcd"
                                               "e");
    QTest::newRow("blob padding not zero") << B("/a\0\0"
                                                ",b\0\0"
                                                "\0\0\0\x01"
                                                "a\0\0\x01");
    QTest::newRow("blob size field missing") << B("/a\0\0"
                                                  ",b\0\0");
    QTest::newRow("#bundle tag alone") << B("#bundle\0");
    QTest::newRow("bundle timetag cut") << B("#bundle\0"
                                             "\0\0\0\0");
    QTest::newRow("bundle-like tag misspelt") << B("#bundlx\0"
                                                   "\0\0\0\0\0\0\0\x01");
    // 0xfffffff4 is -12 as a signed number, the negative of the length that would have been right.
    QTest::newRow("bundle element size negative") << bundle_head + B("\xff\xff\xff\xf4") + ok_msg;
    QTest::newRow("bundle element size too big") << bundle_head + B("\0\0\0\x10") + ok_msg;
    // 0x7ffffffc is a multiple of four, so the alignment check lets it through and the comparison
    // with the remaining bytes has to refuse it.
    QTest::newRow("bundle element size huge") << bundle_head + B("\x7f\xff\xff\xfc") + ok_msg;
    // 10 is less than the 12 bytes that follow, so it passes the bounds comparison and fails on
    // alignment alone.
    QTest::newRow("bundle element size not a multiple of 4") << bundle_head + B("\0\0\0\x0a") + ok_msg;
    // A size of zero is aligned and fits, yet an element must hold a message or a bundle, and an
    // empty packet is neither.
    QTest::newRow("bundle element size zero") << bundle_head + B("\0\0\0\0");
    // Only 8 of the 12 bytes belong to the element, which cuts the message before its integer. The
    // decoder must stop at the element's end even though the missing bytes follow directly in the
    // datagram.
    QTest::newRow("bundle element size smaller than its message") << bundle_head + B("\0\0\0\x08") + ok_msg;
    QTest::newRow("bundle element size cut") << bundle_head + B("\0\0");
    QTest::newRow("bundle element bad message") << bundle_head
                                                       + B("\0\0\0\x08"
                                                           "/a\0\0"
                                                           ",x\0\0");
    QTest::newRow("bundle good then bad element") << bundle_head + B("\0\0\0\x0c") + ok_msg
                                                         + B("\0\0\0\x08"
                                                             "a\0\0\0"
                                                             ",\0\0\0");
    // The outer element is consistent: 0x1c = 28 = 16 for the inner head + 4 for the size + 8 of
    // data. The inner size claims 16 bytes where 8 are left, so the limit has to be checked at the
    // inner level too.
    QTest::newRow("bundle nested element too big")
        << bundle_head + B("\0\0\0\x1c") + bundle_head + B("\0\0\0\x10") + ok_msg.left(8);

    // The message is wrapped MAX_BUNDLE_DEPTH + 1 times, one more than bundle_depth_limit shows to
    // be accepted. Since both tests use the constant, changing it moves both edges together.
    QByteArray deep = qba(encode_message("/deep", {true}));
    for (int depth = 1; depth <= MAX_BUNDLE_DEPTH + 1; ++depth)
        deep = qba(encode_bundle(TimeTag{1}, {bytes(deep)}));
    QTest::newRow("bundles nested one too deep") << deep;
}

void TestOscCodec::rejects_malformed()
{
    QFETCH(QByteArray, datagram);
    std::vector<Message> out;
    QVERIFY(!decode(datagram, out));
    // Returning false is not enough: messages decoded before the fault was found must not be left
    // in out.
    QVERIFY(out.empty());
}

void TestOscCodec::rejects_every_truncation_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // These fixtures each hold a single message, where a missing tail leaves a string or an
    // argument incomplete. A bundle would not suit this test, because one cut right after a whole
    // element is again a valid bundle.
    for (const char *name : {"url02_T.osc", "url02_F.osc", "url02_i1.osc", "url02_f05.osc", "chatbox_sTF.osc",
                             "h_neg.osc", "d_pi.osc", "mixed.osc", "blobs.osc", "timetag.osc"})
        QTest::newRow(name) << fixture(name);
    QTest::newRow("every type") << qba(
        encode_message("/every", {int32_t{1}, 2.0f, std::string("three"), Blob{4, 4, 4}, true, false, Nil{}, Impulse{},
                                  int64_t{5}, 6.0, TimeTag{7}, Char{'8'}, Rgba{9}, Midi{{1, 0, 0, 0}}, Symbol{"ten"}}));
}

void TestOscCodec::rejects_every_truncation()
{
    QFETCH(QByteArray, datagram);
    std::vector<Message> out;
    // The full datagram must decode first. Otherwise a broken seed would make each prefix fail for
    // the wrong reason and the loop would prove nothing.
    QVERIFY(decode(datagram, out));
    for (qsizetype len = 0; len < datagram.size(); ++len) {
        // A copy of exactly len bytes, so a read past the end is a real
        // out-of-bounds access that sanitizers and valgrind see.
        const std::vector<uint8_t> cut(datagram.begin(), datagram.begin() + len);
        out.clear();
        // A prefix fails the test if it is accepted or if it leaves messages behind, and both
        // cases report the same text. At len 0 the vector is empty, so its data() may be null.
        if (decode_packet(cut.data(), cut.size(), out) || !out.empty())
            QFAIL(qPrintable(QStringLiteral("a prefix of %1 bytes was accepted").arg(len)));
    }
}

void TestOscCodec::failure_appends_nothing()
{
    // The first element is fine, the second is not: the good one must not leak out.
    const auto good = encode_message("/good", {true});
    // The address holds no comma, so the first one found below starts the tag string. Changing one
    // byte keeps the lengths and padding right, and the unknown tag is the only fault in the
    // bundle.
    auto bad = encode_message("/bad", {true});
    *(std::find(bad.begin(), bad.end(), ',') + 1) = 'x'; // ",T" becomes ",x"
    const auto datagram = encode_bundle(TimeTag{1}, {good, bad});
    // The list starts with one message so the test can tell "left untouched" from "cleared on
    // failure", which look alike when the list starts empty.
    std::vector<Message> out = {msg("/before", {})};
    QVERIFY(!decode_packet(datagram.data(), datagram.size(), out));
    QCOMPARE(out, std::vector<Message>{msg("/before", {})});
    // A null pointer with length 0 must be reported as a failure without being read, and it must
    // leave the list as it was.
    QVERIFY(!decode_packet(nullptr, 0, out));
    QCOMPARE(out.size(), std::size_t{1});
}

void TestOscCodec::appends_after_existing_messages()
{
    std::vector<Message> out = {msg("/before", {})};
    const auto d = encode_message("/after", {int32_t{3}});
    QVERIFY(decode_packet(d.data(), d.size(), out));
    // The extra parentheses are needed: the preprocessor ignores braces, so the comma between the
    // two messages would otherwise split this into a third macro argument.
    QCOMPARE(out, (std::vector<Message>{msg("/before", {}), msg("/after", {int32_t{3}})}));
}

void TestOscCodec::nested_bundles_decode_depth_first_in_order()
{
    const auto m = [](int k) { return encode_message("/m" + std::to_string(k), {int32_t{k}}); };
    const auto innermost = encode_bundle(TimeTag{3}, {m(3), m(4)});
    // Nested bundles sit between messages on purpose. Reading depth first gives 1 2 3 4 5 6, while
    // handling each level before the one below it would give 1 6 2 5 3 4.
    const auto middle = encode_bundle(TimeTag{2}, {m(2), innermost, m(5)});
    const auto empty = encode_bundle(TimeTag{9}, {});
    const auto outer = encode_bundle(TimeTag{1}, {m(1), middle, empty, m(6)});

    std::vector<Message> out;
    QVERIFY(decode_packet(outer.data(), outer.size(), out));
    std::vector<Message> expected;
    for (int k = 1; k <= 6; ++k)
        expected.push_back(msg("/m" + std::to_string(k), {int32_t{k}}));
    QCOMPARE(out, expected);

    // decode_packet appends, so the six earlier messages have to go before the empty bundle can be
    // checked for adding none.
    out.clear();
    QVERIFY(decode_packet(empty.data(), empty.size(), out)); // an empty bundle is valid and holds nothing
    QVERIFY(out.empty());
}

void TestOscCodec::bundle_depth_limit()
{
    auto datagram = encode_message("/deep", {true});
    // After this loop the message sits inside exactly MAX_BUNDLE_DEPTH bundles, the deepest
    // nesting that must still be accepted. The single extra wrap below must then be refused with
    // nothing appended.
    for (int depth = 1; depth <= MAX_BUNDLE_DEPTH; ++depth)
        datagram = encode_bundle(TimeTag{1}, {datagram});
    std::vector<Message> out;
    QVERIFY(decode_packet(datagram.data(), datagram.size(), out));
    QCOMPARE(out, std::vector<Message>{msg("/deep", {true})});

    datagram = encode_bundle(TimeTag{1}, {datagram});
    out.clear();
    QVERIFY(!decode_packet(datagram.data(), datagram.size(), out));
    QVERIFY(out.empty());
}

void TestOscCodec::survives_mutated_datagrams()
{
    // Random damage to valid datagrams. Besides not crashing, anything that
    // still decodes as a single message must encode back to the same bytes:
    // the decoder accepts only the one canonical form of each message.
    std::vector<QByteArray> seeds;
    for (const char *name : {"chatbox_sTF.osc", "mixed.osc", "blobs.osc", "bundle_nested.osc", "url02_f05.osc"})
        seeds.push_back(fixture(name));
    // The fixed seed gives the same mutations on each run, so a failure can be reproduced.
    QRandomGenerator rng(20240611);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // QByteArray shares its data until it is written to, so the edits below detach d and leave
        // the seed intact for later rounds.
        QByteArray d = seeds[rng.bounded(static_cast<quint32>(seeds.size()))];
        const int edits = 1 + static_cast<int>(rng.bounded(4));
        for (int e = 0; e < edits; ++e) {
            // bounded needs an upper limit above zero, so d must not be empty here. The check
            // after the switch leaves the loop as soon as a truncation has removed everything.
            const auto at = static_cast<qsizetype>(rng.bounded(static_cast<quint32>(d.size())));
            switch (rng.bounded(4)) {
            case 0: d[at] = static_cast<char>(rng.bounded(256)); break;
            case 1: d[at] = static_cast<char>(d[at] ^ (1 << rng.bounded(8))); break;
            case 2: // a likely type tag or a size byte
                // The literal lists 20 bytes, counting the written NUL at the end, so indices 0 to
                // 19 are valid. If the list changes, the number passed to bounded must change with
                // it.
                d[at] = "ifsbTFNIhdtcrmS[]\x7f\xff\0"[rng.bounded(20)];
                break;
            // The cut is rounded down to a multiple of four, for example 13 to 12, so the result
            // is not simply refused for its length and reaches the later checks. A position of 0
            // to 3 empties the datagram.
            default: d.truncate(at - at % 4); break;
            }
            if (d.isEmpty())
                break;
        }
        // Only the bytes that remain are copied. After a truncation, d may still own memory behind
        // its end, which would hide a read past it.
        const std::vector<uint8_t> exact(d.begin(), d.end());
        std::vector<Message> out;
        if (!decode_packet(exact.data(), exact.size(), out)) {
            QVERIFY(out.empty());
            continue;
        }
        ++accepted;
        // A datagram starting with '#' that decodes is a bundle. It may hold any number of
        // messages, and encode_message could not rebuild it, so the comparison applies to single
        // messages.
        if (!d.startsWith('#')) {
            QCOMPARE(out.size(), std::size_t{1});
            QCOMPARE(qba(encode_message(out[0].address, out[0].args)), d);
        }
    }
    QVERIFY(accepted > 0); // the mutations are not so wild that nothing survives
}

// ---------------------------------------------------------------- helpers

void TestOscCodec::truthiness_data()
{
    QTest::addColumn<Value>("value");
    QTest::addColumn<bool>("truthy");

    QTest::newRow("bool true") << Value(true) << true;
    QTest::newRow("bool false") << Value(false) << false;
    QTest::newRow("int 0") << Value(int32_t{0}) << false;
    QTest::newRow("int 1") << Value(int32_t{1}) << true;
    QTest::newRow("int -1") << Value(int32_t{-1}) << true;
    QTest::newRow("int64 0") << Value(int64_t{0}) << false;
    // The set bit is number 40, so the lower 32 bits are zero. Narrowing to a 32-bit integer
    // before the test would wrongly give false.
    QTest::newRow("int64 high bit only") << Value(int64_t{1} << 40) << true;
    QTest::newRow("float 0") << Value(0.0f) << false;
    QTest::newRow("float -0") << Value(-0.0f) << false;
    QTest::newRow("float 0.5") << Value(0.5f) << true;
    QTest::newRow("float denormal") << Value(std::numeric_limits<float>::denorm_min()) << true;
    // NaN counts as true because it is not equal to zero. A test written as "less than or greater
    // than zero" would give false here.
    QTest::newRow("float NaN") << Value(std::numeric_limits<float>::quiet_NaN()) << true;
    QTest::newRow("double 0") << Value(0.0) << false;
    QTest::newRow("double -0") << Value(-0.0) << false;
    QTest::newRow("double 1e-300") << Value(1e-300) << true;
    QTest::newRow("double NaN") << Value(std::numeric_limits<double>::quiet_NaN()) << true;
    QTest::newRow("string empty") << Value(std::string()) << false;
    // Text is judged by its length and not by its meaning, so "0" and "false" are both true and
    // only the empty string is false.
    QTest::newRow("string \"0\"") << Value(std::string("0")) << true;
    QTest::newRow("string \"false\"") << Value(std::string("false")) << true;
    QTest::newRow("symbol empty") << Value(Symbol{""}) << false;
    QTest::newRow("symbol") << Value(Symbol{"x"}) << true;
    QTest::newRow("blob empty") << Value(Blob{}) << false;
    // A blob follows the same rule as a string: one byte is enough to make it true, even if that
    // byte is zero.
    QTest::newRow("blob of a zero byte") << Value(Blob{0}) << true;
    QTest::newRow("nil") << Value(Nil{}) << false;
    QTest::newRow("impulse") << Value(Impulse{}) << true;
    QTest::newRow("char 0") << Value(Char{0}) << false;
    QTest::newRow("char a") << Value(Char{'a'}) << true;
    QTest::newRow("rgba 0") << Value(Rgba{0}) << false;
    QTest::newRow("rgba transparent red") << Value(Rgba{0xff000000}) << true;
    QTest::newRow("timetag 0") << Value(TimeTag{0}) << false;
    QTest::newRow("timetag immediately") << Value(TimeTag{1}) << true;
    // MIDI values are true whatever their bytes, unlike the number-like Char, Rgba and TimeTag,
    // where zero is false.
    QTest::newRow("midi zeros") << Value(Midi{{0, 0, 0, 0}}) << true;
}

void TestOscCodec::truthiness()
{
    QFETCH(Value, value);
    QFETCH(bool, truthy);
    QCOMPARE(is_truthy(value), truthy);
}

void TestOscCodec::debug_strings_data()
{
    QTest::addColumn<Value>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("T") << Value(true) << QStringLiteral("T");
    QTest::newRow("F") << Value(false) << QStringLiteral("F");
    QTest::newRow("int") << Value(int32_t{1}) << QStringLiteral("1");
    QTest::newRow("negative int") << Value(int32_t{-42}) << QStringLiteral("-42");
    QTest::newRow("float") << Value(0.5f) << QStringLiteral("0.5");
    // The added ".0" keeps a float apart from the int32, which prints as "1". In the same way, "h"
    // marks an int64 and "d" a double.
    QTest::newRow("whole float") << Value(1.0f) << QStringLiteral("1.0");
    // 0.1f converted to double is about 0.10000000149, so the text has to be the shortest one that
    // identifies the float, not a print of the widened value.
    QTest::newRow("float shortest form") << Value(0.1f) << QStringLiteral("0.1");
    QTest::newRow("int64") << Value(int64_t{-5}) << QStringLiteral("-5h");
    QTest::newRow("double") << Value(0.25) << QStringLiteral("0.25d");
    QTest::newRow("string") << Value(std::string("abc")) << QStringLiteral("\"abc\"");
    // Quotes and backslashes get a backslash, a newline becomes \n, and the other control byte
    // here becomes \x01, so one value stays on one line and its end is clear.
    QTest::newRow("string escapes") << Value(std::string("a\"b\\c\nd\x01"))
                                    << QStringLiteral("\"a\\\"b\\\\c\\nd\\x01\"");
    QTest::newRow("string UTF-8 kept") << Value(std::string("日本😀")) << QStringLiteral("\"日本😀\"");
    // 0xff cannot occur in UTF-8, and e3 81 is the start of a three-byte character whose last byte
    // is missing. Each such byte is escaped separately, while the valid "a" before them stays.
    QTest::newRow("string invalid UTF-8 escaped")
        << Value(std::string("a\xff\xe3\x81")) << QStringLiteral("\"a\\xff\\xe3\\x81\"");
    QTest::newRow("symbol") << Value(Symbol{"s"}) << QStringLiteral("S\"s\"");
    QTest::newRow("blob") << Value(Blob{0xde, 0xad}) << QStringLiteral("b[2]:dead");
    QTest::newRow("empty blob") << Value(Blob{}) << QStringLiteral("b[0]");
    // The output shows 16 bytes, 32 hex digits, and then three dots, while the number in brackets
    // keeps the full length of 20.
    QTest::newRow("long blob cut") << Value(Blob(20, 1)) << QStringLiteral("b[20]:01010101010101010101010101010101...");
    QTest::newRow("nil") << Value(Nil{}) << QStringLiteral("N");
    QTest::newRow("impulse") << Value(Impulse{}) << QStringLiteral("I");
    QTest::newRow("timetag") << Value(TimeTag{1}) << QStringLiteral("t:0x0000000000000001");
    QTest::newRow("char") << Value(Char{'A'}) << QStringLiteral("'A'");
    // A Char outside the printable range is shown as eight hex digits, so a NUL cannot end the
    // text early when it is used as a C string.
    QTest::newRow("char unprintable") << Value(Char{0}) << QStringLiteral("c:0x00000000");
    QTest::newRow("rgba") << Value(Rgba{0x11223344}) << QStringLiteral("r:#11223344");
    QTest::newRow("midi") << Value(Midi{{0x90, 0x41, 0x7f, 0}}) << QStringLiteral("m:90417f00");
}

void TestOscCodec::debug_strings()
{
    QFETCH(Value, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(to_debug_string(value)), text);
}

// This main creates no application object, as the tests need no event loop. The .moc include below
// is required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestOscCodec)
#include "test_osc_codec.moc"
