// The avatar's Bool parameters read from a VR client's OSCQuery tree: which
// nodes count, what an odd or hostile tree gives, and "no tree" apart from
// "no Bool parameter".

#include "osc/oscquery/avatar_tree.h"

#include <QTest>

using namespace tessarune;

namespace {

// A tree whose /avatar/parameters folder holds the given CONTENTS.
std::string with_parameters(const std::string &contents)
{
    // Five objects are opened before the contents go in (root, its CONTENTS, avatar, its CONTENTS,
    // parameters), so five braces close them. The contents are pasted in unchecked, and a row can
    // put an array or a cut-off shape there as long as the whole stays valid JSON.
    return R"({"FULL_PATH":"/","CONTENTS":{"avatar":{"FULL_PATH":"/avatar","CONTENTS":{"change":{"TYPE":"s"},)"
           R"("parameters":{"FULL_PATH":"/avatar/parameters","CONTENTS":)"
           + contents + "}}}}}";
}

QStringList as_list(const std::vector<std::string> &names)
{
    // The order is kept, so a comparison with the result checks the order of the names as well as
    // the names.
    QStringList out;
    for (const std::string &n : names)
        out << QString::fromStdString(n);
    return out;
}

} // namespace

class TestAvatarTree : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row of the slot with the same name plus _data, so the two
    // names must stay in step.
    void reads_bool_params_data();
    void reads_bool_params();
    void huge_tree_is_bounded();
    void name_check_data();
    void name_check();
};

void TestAvatarTree::reads_bool_params_data()
{
    QTest::addColumn<QString>("tree");
    // False stands for an empty optional, in which case the names column is not looked at.
    QTest::addColumn<bool>("known");
    QTest::addColumn<QStringList>("names");

    // Both T and F mark a Bool, whatever VALUE says. The other types and a node without TYPE give
    // no name.
    QTest::newRow("bool only") << QString::fromStdString(with_parameters(
        R"({"url01":{"TYPE":"T","VALUE":[true]},"url02":{"TYPE":"F","VALUE":[false]},)"
        R"("VelocityX":{"TYPE":"f","VALUE":[0.5]},"Gesture":{"TYPE":"i","VALUE":[3]},"Note":{"TYPE":"s"},)"
        R"("Blob":{"TYPE":"b"},"NoType":{"VALUE":[true]}})"))
                               << true << QStringList{"url01", "url02"};
    // The name is built from the keys on the way down, joined by slashes: v2 has no FULL_PATH here
    // and Blink still comes out as FT/v2/Blink.
    QTest::newRow("nested folders") << QString::fromStdString(
        with_parameters(R"({"FT":{"FULL_PATH":"/avatar/parameters/FT","CONTENTS":{"v2":{"CONTENTS":{)"
                        R"("Blink":{"TYPE":"T"},"EyeLeftX":{"TYPE":"f"}}}}},"日本":{"TYPE":"F"}})"))
                                    << true << QStringList{"FT/v2/Blink", "日本"};
    // A node that counts itself is still walked, and the parent comes before its child.
    QTest::newRow("a bool that is also a folder")
        << QString::fromStdString(with_parameters(R"({"Hat":{"TYPE":"T","CONTENTS":{"On":{"TYPE":"T"}}}})")) << true
        << QStringList{"Hat", "Hat/On"};
    // From here to the CONTENTS array the folder exists but yields nothing, which is a known,
    // empty list and not a missing tree.
    QTest::newRow("empty parameters") << QString::fromStdString(with_parameters("{}")) << true << QStringList{};
    QTest::newRow("parameters without CONTENTS")
        << QString(R"({"CONTENTS":{"avatar":{"CONTENTS":{"parameters":{"FULL_PATH":"/avatar/parameters"}}}}})") << true
        << QStringList{};
    QTest::newRow("CONTENTS not an object")
        << QString::fromStdString(with_parameters(R"([{"TYPE":"T"}])")) << true << QStringList{};
    // TYPE must be a string and exactly T or F. A CONTENTS of 7 under g stops the walk there but
    // does not cost g its own name.
    QTest::newRow("wrong types inside") << QString::fromStdString(
        with_parameters(R"({"a":{"TYPE":true},"b":{"TYPE":["T"]},"c":"T","d":null,"e":{"TYPE":"TF"},"f":{"TYPE":"t"},)"
                        R"("g":{"TYPE":"T","CONTENTS":7},"h":{"TYPE":"T"}})"))
                                        << true << QStringList{"g", "h"};
    // The key a/b is refused because it would look the same as b inside a folder a. The tree holds
    // ok before long while the list expects long first, so the result has to be sorted even when
    // the parser keeps the document's order.
    QTest::newRow("names from the network checked") << QString::fromStdString(
        with_parameters(R"({"ok":{"TYPE":"T"},"":{"TYPE":"T"},"a/b":{"TYPE":"T"},"bell\u0007":{"TYPE":"T"},)"
                        R"("url0?":{"TYPE":"T"},"x{y}":{"TYPE":"T"},"nul\u0000cut":{"TYPE":"T"},)"
                        R"("long":{"TYPE":"T"},")"
                        + std::string(AVATAR_PARAM_MAX_BYTES + 1, 'L') + R"(":{"TYPE":"T"}})"))
                                                    << true << QStringList{"long", "ok"};
    {
        // Folders a..g, then h7 (a Bool at the deepest level read) holding i8.
        std::string deep = R"({"i8":{"TYPE":"T"}})";
        deep = R"({"h7":{"TYPE":"T","CONTENTS":)" + deep + "}}";
        // The text is wrapped from the inside out, so the folders run backwards and a ends up
        // outermost. That makes h7 the eighth part of its path and i8 the ninth, which is one too
        // many.
        for (const char *folder : {"g", "f", "e", "d", "c", "b", "a"})
            deep = std::string(R"({")") + folder + R"(":{"CONTENTS":)" + deep + "}}";
        QTest::newRow("too deep is cut") << QString::fromStdString(with_parameters(deep)) << true
                                         << QStringList{"a/b/c/d/e/f/g/h7"};
    }
    QTest::newRow("no avatar node") << QString(R"({"CONTENTS":{"chatbox":{"CONTENTS":{}}}})") << false << QStringList{};
    QTest::newRow("avatar without parameters")
        << QString(R"({"CONTENTS":{"avatar":{"CONTENTS":{"change":{"TYPE":"s"}}}}})") << false << QStringList{};
    // An array in place of the parameters node means no tree, while an array as its CONTENTS,
    // tested above, means an empty one.
    QTest::newRow("parameters not an object")
        << QString(R"({"CONTENTS":{"avatar":{"CONTENTS":{"parameters":[1,2]}}}})") << false << QStringList{};
    QTest::newRow("root not an object") << QString("[1,2,3]") << false << QStringList{};
    QTest::newRow("root without CONTENTS") << QString(R"({"FULL_PATH":"/"})") << false << QStringList{};
}

void TestAvatarTree::reads_bool_params()
{
    QFETCH(QString, tree);
    QFETCH(bool, known);
    QFETCH(QStringList, names);
    // Malformed text would throw here, so every row has to be valid JSON, however odd its shape.
    const auto json = nlohmann::json::parse(tree.toStdString());
    const auto found = avatar_bool_params(json);
    // A failed QCOMPARE returns from the slot, so the optional is not read below when it is in the
    // wrong state.
    QCOMPARE(found.has_value(), known);
    if (found)
        QCOMPARE(as_list(*found), names);
    // The ordered form the HTTP side uses reads the same.
    const auto ordered = avatar_bool_params(nlohmann::ordered_json::parse(tree.toStdString()));
    QCOMPARE(ordered.has_value(), known);
    if (ordered)
        QCOMPARE(as_list(*ordered), names);
}

void TestAvatarTree::huge_tree_is_bounded()
{
    // A folder far wider than the bound: the names kept stop at it and the
    // walk ends (a deep chain is covered by the depth row above).
    nlohmann::json contents = nlohmann::json::object();
    for (int i = 0; i < 100000; ++i)
        contents["p" + std::to_string(i)] = {{"TYPE", "T"}};
    // An initializer list whose items are all pairs starting with a string becomes an object,
    // which is why each level needs double braces.
    nlohmann::json tree = {{"CONTENTS", {{"avatar", {{"CONTENTS", {{"parameters", {{"CONTENTS", contents}}}}}}}}}};
    const auto found = avatar_bool_params(tree);
    QVERIFY(found);
    // Equality shows that the list is filled right up to the bound and not dropped once it is
    // passed.
    QCOMPARE(found->size(), AVATAR_TREE_MAX_NAMES);

    // Many non-Bool nodes before the Bool ones: the node bound ends the walk.
    nlohmann::json floats = nlohmann::json::object();
    // Counting from 100000 gives every key six digits, and all of them sort before zzz. The one
    // Bool is therefore the 10001st child, and a node bound raised beyond that would need more
    // floats here.
    for (int i = 0; i < 10000; ++i)
        floats["a" + std::to_string(100000 + i)] = {{"TYPE", "f"}};
    floats["zzz"] = {{"TYPE", "T"}};
    tree = {{"CONTENTS", {{"avatar", {{"CONTENTS", {{"parameters", {{"CONTENTS", floats}}}}}}}}}};
    const auto cut = avatar_bool_params(tree);
    QVERIFY(cut);
    // Running into the node bound still gives a list, here an empty one, and not the answer for a
    // missing tree.
    QVERIFY(cut->empty());
}

void TestAvatarTree::name_check_data()
{
    // Raw bytes and not a QString, which could not carry the invalid UTF-8 of one row.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("ok");
    QTest::newRow("plain") << QByteArray("url05") << true;
    // A slash inside is fine here because the whole path is judged; a slash within a single key is
    // refused by the walk.
    QTest::newRow("nested") << QByteArray("FT/v2/Blink") << true;
    QTest::newRow("japanese") << QByteArray("日本") << true;
    // The limit counts bytes and is inclusive: the exact length passes and one more fails.
    QTest::newRow("longest") << QByteArray(int(AVATAR_PARAM_MAX_BYTES), 'x') << true;
    QTest::newRow("too long") << QByteArray(int(AVATAR_PARAM_MAX_BYTES) + 1, 'x') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("leading slash") << QByteArray("/url") << false;
    QTest::newRow("trailing slash") << QByteArray("url/") << false;
    QTest::newRow("control") << QByteArray("a\tb") << false;
    // C2 85 is U+0085 in UTF-8. The literal is split because a following b would be read as one
    // more hex digit of the escape.
    QTest::newRow("c1 control") << QByteArray("a\xC2\x85"
                                              "b")
                                << false;
    QTest::newRow("bad utf-8") << QByteArray("a\xFF"
                                             "b")
                               << false;
    // U+202E shows what follows from right to left, so this name would look like url05 on screen.
    QTest::newRow("direction override") << QByteArray("url\u202E50") << false;
    QTest::newRow("direction isolate") << QByteArray("\u2066url") << false;
    // The asterisk is a wildcard in an OSC address pattern, as are the question mark and braces
    // refused in the tree above.
    QTest::newRow("pattern") << QByteArray("url*") << false;
}

void TestAvatarTree::name_check()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, ok);
    // The length is passed along with the pointer, so the check covers all the bytes and does not
    // stop at a terminator.
    QCOMPARE(is_acceptable_param_name(std::string_view(name.constData(), std::size_t(name.size()))), ok);
}

QTEST_GUILESS_MAIN(TestAvatarTree)
#include "test_avatar_tree.moc"
