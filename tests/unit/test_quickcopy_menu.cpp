// The quick-copy block on its own: which items a table of any length makes,
// how entries are labelled, and the menu built from them, offscreen.

#include "tray/quickcopy_menu.h"
#include "test_support.h"
#include "tray/texts.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QtTest>

using namespace tessarune;

namespace {

// The number is in both param and text and starts at 1, so a label or a copied text tells an
// entry's place in the table, in the same numbering as the submenu titles.
std::vector<QuickCopyLink> numbered_links(int count)
{
    std::vector<QuickCopyLink> links;
    for (int i = 1; i <= count; ++i)
        links.push_back({QStringLiteral("p%1").arg(i), QStringLiteral("https://x.test/%1").arg(i)});
    return links;
}

// Top-level items as text: entries by their label, submenus as "title/N".
QStringList outline(const std::vector<QuickCopyItem> &items)
{
    // N counts the direct children only, not the entries below them: the submenu of entries 16 to
    // 240 shows as "/15", as it holds fifteen submenus.
    QStringList texts;
    for (const QuickCopyItem &item : items)
        texts << (item.is_submenu() ? item.label + QStringLiteral("/%1").arg(item.children.size()) : item.label);
    return texts;
}

// Walks depth first and appends to texts, so the result is the order in which a user meets the
// entries. It takes the text to be copied, not the label, and submenu titles are left out.
void flatten(const std::vector<QuickCopyItem> &items, QStringList &texts)
{
    for (const QuickCopyItem &item : items) {
        if (item.is_submenu())
            flatten(item.children, texts);
        else
            texts << item.text;
    }
}

// The menu itself: at most QUICKCOPY_MENU_ENTRIES entries and as many
// submenus; every submenu: at most that many items, titled by the numbers of
// the first and last entry under it. *next is the next entry's number.
bool well_formed(const std::vector<QuickCopyItem> &items, int *next, QString *why, bool top = true)
{
    // The caller starts *next at 1. On success it ends one past the last entry, and *why is
    // written only on failure. The top menu may hold entries and submenus side by side, hence the
    // doubled limit with a separate check on submenus; below it, both kinds share the single
    // limit.
    const auto submenus = std::count_if(items.begin(), items.end(), [](const auto &i) { return i.is_submenu(); });
    const std::size_t limit = top ? 2 * QUICKCOPY_MENU_ENTRIES : QUICKCOPY_MENU_ENTRIES;
    if (items.size() > limit || std::size_t(submenus) > QUICKCOPY_MENU_ENTRIES) {
        *why = QStringLiteral("a menu with %1 items, %2 of them submenus").arg(items.size()).arg(submenus);
        return false;
    }
    for (const QuickCopyItem &item : items) {
        if (!item.is_submenu()) {
            ++*next;
            continue;
        }
        // The recursive call moves *next past every entry under this submenu, so first has to be
        // taken before it. With 241 links the first submenu starts at 16, the call leaves *next at
        // 241, and the title must name 16 to 240.
        const int first = *next;
        if (!well_formed(item.children, next, why, false))
            return false;
        const int last = *next - 1;
        const QString title = texts::menu_more_entries(first, last);
        if (item.label != title) {
            *why = QStringLiteral("submenu of entries %1..%2 titled %3").arg(first).arg(last).arg(item.label);
            return false;
        }
    }
    return true;
}

// A submenu of entries first..last holding count items, as outline shows it.
QString submenu(std::size_t first, std::size_t last, int count)
{
    return texts::menu_more_entries(first, last) + QStringLiteral("/%1").arg(count);
}

// The labels that numbered_links should give for first to last, both included; written out here
// rather than taken from quickcopy_label, so that the two are checked against each other.
QStringList entries(int first, int last)
{
    QStringList labels;
    for (int i = first; i <= last; ++i)
        labels << QStringLiteral("[p%1] https://x.test/%1").arg(i);
    return labels;
}

} // namespace

// The cases follow a link table through its stages: quickcopy_label shortens the text,
// quickcopy_layout arranges entries and nested submenus as plain data, and add_quickcopy_block
// turns these into actions of a real QMenu, with menu_text escaping the labels for each host. The
// layout is checked without any menu, by the helpers above; the later cases build menus and look
// at order, icons, copying, removal and size.
class TestQuickCopyMenu : public QObject
{
    Q_OBJECT

private slots:
    void labels_data()
    {
        QTest::addColumn<QString>("param");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("label");
        const QString ellipsis(QChar(0x2026));
        // One code point but two UTF-16 units, so counting QChars instead of code points gives a
        // different cut.
        const QString emoji = QStringLiteral("\U0001F600");
        // 39 letters and the emoji: 40 code points in 41 QChars, exactly the longest label shown
        // whole.
        const QString forty = QString(39, QLatin1Char('x')) + emoji;
        QTest::newRow("param and text") << "url01"
                                        << "https://x.test/"
                                        << "[url01] https://x.test/";
        QTest::newRow("empty param, no brackets") << ""
                                                  << "text"
                                                  << "text";
        QTest::newRow("40 code points shown whole") << "" << forty << forty;
        // The ellipsis comes on top of the 40 code points kept, so a cut label has 41.
        QTest::newRow("41 cut with ellipsis") << "" << forty + "y" << forty + ellipsis;
        // A cut after 40 QChars would leave half of the first emoji; the whole emoji has to stay.
        QTest::newRow("cut never splits a pair")
            << "" << QString(39, QLatin1Char('x')) + emoji + emoji << forty + ellipsis;
        QTest::newRow("param of 20 shown whole") << QString(20, QLatin1Char('p')) << "t"
                                                 << "[" + QString(20, QLatin1Char('p')) + "] t";
        QTest::newRow("long param cut at 20, then the whole at 40")
            << QString(10000, QLatin1Char('p')) << "https://x.test/long"
            << "[" + QString(20, QLatin1Char('p')) + ellipsis + "] https://x.test/l" + ellipsis;
        // "[p] " uses 4 of the 40, which leaves 36 letters of the text.
        QTest::newRow("long text cut at 40 with the param")
            << "p" << QString(10000, QLatin1Char('t')) << "[p] " + QString(36, QLatin1Char('t')) + ellipsis;
        // The final line feed also becomes a space, and the label is not trimmed.
        QTest::newRow("line feeds as spaces") << "a\nb"
                                              << "line1\nline2\n"
                                              << "[a b] line1 line2 ";
        QTest::newRow("carriage return kept") << "p"
                                              << "a\r\nb"
                                              << "[p] a\r b";
        QTest::newRow("ampersand kept as it is") << "q"
                                                 << "https://x.test/?a=1&b=2"
                                                 << "[q] https://x.test/?a=1&b=2";
        // 42 code points, cut after the first ampersand. Were ampersands doubled for the menu
        // before the cut, they would count twice, so the label stays unescaped until menu_text.
        QTest::newRow("ampersands count one each")
            << "" << QString(39, QLatin1Char('x')) + "&&&" << QString(39, QLatin1Char('x')) + "&" + ellipsis;
        QTest::newRow("underscore and ampersand in the param") << "a_&b"
                                                               << "t"
                                                               << "[a_&b] t";
    }
    void labels()
    {
        QFETCH(QString, param);
        QFETCH(QString, text);
        QFETCH(QString, label);
        QCOMPARE(quickcopy_label(param, text), label);
    }

    // What each menu host is given so that it shows the label as it is: Qt
    // reads "&" as its mnemonic marker, dbusmenu "_".
    void menu_texts_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("for_qt");
        QTest::addColumn<QString>("for_dbusmenu");
        // Each host's marker is doubled for that host alone; the other column stays as the label
        // is, since a needless doubling would show up in the menu.
        QTest::newRow("underscore") << "[url_01]"
                                    << "[url_01]"
                                    << "[url__01]";
        QTest::newRow("ampersand") << "Tom & Jerry"
                                   << "Tom && Jerry"
                                   << "Tom & Jerry";
        QTest::newRow("two ampersands") << "a&&b"
                                        << "a&&&&b"
                                        << "a&&b";
        QTest::newRow("two underscores") << "__"
                                         << "__"
                                         << "____";
        // A marker at the very end has no character after it, and still has to be doubled.
        QTest::newRow("both, ampersand last") << "[p_1] https://x.test/?a=1&b_c=2&"
                                              << "[p_1] https://x.test/?a=1&&b_c=2&&"
                                              << "[p__1] https://x.test/?a=1&b__c=2&";
        QTest::newRow("neither") << "有効"
                                 << "有効"
                                 << "有効";
    }
    void menu_texts()
    {
        QFETCH(QString, label);
        QFETCH(QString, for_qt);
        QFETCH(QString, for_dbusmenu);
        QCOMPARE(menu_text(label, MenuHost::Qt), for_qt);
        QCOMPARE(menu_text(label, MenuHost::DBusMenu), for_dbusmenu);
    }

    // The exported menu reads each label back as the user reads it: entries,
    // submenu titles and fixed actions labelled by set_menu_label, and an
    // action labelled in Qt's own form ("&" markers) without it.
    void labels_read_back()
    {
        QMenu menu;
        QAction *fixed = menu.addAction(QString());
        set_menu_label(*fixed, QStringLiteral("a_b&c"));
        // Reading back drops the single "&" as a mnemonic marker, turns "&&" into one "&", and
        // leaves the underscore alone, which means nothing to Qt.
        QAction *plain = menu.addAction(QStringLiteral("&Open && close_"));
        // 16 links are the fewest that make a submenu, so the last link is read from inside one
        // and its title can be read as well.
        std::vector<QuickCopyLink> links = numbered_links(16);
        links.front() = {QStringLiteral("url_01"), QStringLiteral("https://x.test/?a=1&b=2")};
        links.back() = {QStringLiteral("p_16"), QStringLiteral("t&&t")};
        auto block = add_quickcopy_block(menu, nullptr, quickcopy_layout(links), [](const QString &) {});
        // Indexes count within the block, not the menu: 0 to 14 are the entries and 15 is the
        // submenu, whatever fixed actions stand before them.
        QMenu *more = QMenu::menuInAction(block.at(15));
        QVERIFY(more);
        QCOMPARE(fixed->text(), QStringLiteral("a_b&&c"));
        // The action holds Qt's form, with "&" doubled and "_" single; only menu_label gives back
        // the label as the user sees it.
        QCOMPARE(block.front()->text(), QStringLiteral("[url_01] https://x.test/?a=1&&b=2"));
        const QStringList read{menu_label(*fixed), menu_label(*plain), menu_label(*block.front()),
                               menu_label(*more->actions().at(0)), menu_label(*more->menuAction())};
        QCOMPARE(read, (QStringList{"a_b&c", "Open & close_", "[url_01] https://x.test/?a=1&b=2", "[p_16] t&&t",
                                    texts::menu_more_entries(16, 16)}));
    }

    void layout_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("top");
        QTest::newRow("0") << 0 << QStringList{};
        QTest::newRow("15: all in the menu") << 15 << entries(1, 15);
        QTest::newRow("16: one in a submenu") << 16 << entries(1, 15) + QStringList{submenu(16, 16, 1)};
        QTest::newRow("31: a full submenu and one more")
            << 31 << entries(1, 15) + QStringList{submenu(16, 30, 15), submenu(31, 31, 1)};
        QStringList fifteen_submenus = entries(1, 15);
        // Starts at 16, 31 and so on up to 226, which is 16 + 14 * 15: fifteen full submenus, the
        // last for entries 226 to 240.
        for (int first = 16; first <= 226; first += 15)
            fifteen_submenus << submenu(first, first + 14, 15);
        QTest::newRow("240: fifteen submenus") << 240 << fifteen_submenus;
        // One more than 15 entries and 15 submenus of 15 can hold. Each top submenu now holds
        // submenus and covers up to 15 * 15 = 225 entries, so the first runs from 16 to 240 and
        // entry 241 gets the second.
        QTest::newRow("241: submenus of submenus")
            << 241 << entries(1, 15) + QStringList{submenu(16, 240, 15), submenu(241, 241, 1)};
        // Four full submenus of 225 reach entry 915. The 85 entries left fill five submenus of 15
        // and put 10 in a sixth, hence the count of 6.
        QTest::newRow("1000") << 1000
                              << entries(1, 15)
                                     + QStringList{submenu(16, 240, 15), submenu(241, 465, 15), submenu(466, 690, 15),
                                                   submenu(691, 915, 15), submenu(916, 1000, 6)};
    }
    void layout()
    {
        QFETCH(int, count);
        QFETCH(QStringList, top);
        const auto links = numbered_links(count);
        const auto items = quickcopy_layout(links);
        QCOMPARE(outline(items), top);

        // Every entry once, in table order, each copying its own text.
        QStringList texts;
        // Texts are unique by their number, so comparing the lists finds a lost, repeated or
        // misplaced entry that the outline of the top level cannot show.
        flatten(items, texts);
        QStringList expected;
        for (const auto &link : links)
            expected << link.text;
        QCOMPARE(texts, expected);

        // Numbering starts at 1, as in the submenu titles.
        int next = 1;
        QString why;
        QVERIFY2(well_formed(items, &next, &why), qPrintable(why));
    }

    void thousand_links_nest_two_deep()
    {
        // The outline in the layout case shows only the top level; this one looks at both ends of
        // the level below. The last submenu starts at 916, so its sixth child starts at 916 + 5 *
        // 15 = 991 and holds just ten entries.
        const auto items = quickcopy_layout(numbered_links(1000));
        const QuickCopyItem &first = items.at(15);
        QCOMPARE(first.children.front().label, texts::menu_more_entries(16, 30));
        QCOMPARE(outline(first.children.front().children), entries(16, 30));
        const QuickCopyItem &last = items.back().children.back();
        QCOMPARE(last.label, texts::menu_more_entries(991, 1000));
        QCOMPARE(outline(last.children), entries(991, 1000));
    }

    void built_menu_keeps_fixed_actions_last_in_one_column()
    {
        QMenu menu;
        menu.addAction(texts::menu_enabled());
        menu.addSeparator();
        // The block goes in front of this action, so the fixed actions after it stay last.
        QAction *before = menu.addSeparator();
        menu.addAction(texts::menu_settings());
        menu.addAction(texts::menu_restart_osc());
        menu.addAction(texts::menu_open_folder());
        menu.addSeparator();
        menu.addAction(texts::menu_quit());

        QStringList copied;
        auto block = add_quickcopy_block(menu, before, quickcopy_layout(numbered_links(1000)),
                                         [&copied](const QString &text) { copied << text; });
        // 15 entries, 5 submenus and the separator that closes the block. Actions inside submenus
        // are not part of it.
        QCOMPARE(block.size(), std::size_t{15 + 5 + 1});
        QVERIFY(block.back()->isSeparator());

        const QStringList texts = test::menu_texts(menu);
        const QStringList tail = QStringList{texts::menu_more_entries(916, 1000), "---"} + test::fixed_menu_tail();
        QCOMPARE(texts.mid(texts.size() - tail.size()), tail);
        // The third action is already the first entry, so the block follows the fixed start of the
        // menu directly.
        QCOMPARE(texts.mid(0, 3), (QStringList{texts::menu_enabled(), "---", entries(1, 1).front()}));

        // The mark is an icon from the resources at the menu's size, not part of the text.
        const int size = menu.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &menu);
        QAction *entry = block.front();
        QVERIFY(!entry->text().contains(QStringLiteral("\U0001F4CB")));
        QVERIFY(!entry->icon().isNull());
        // QIcon may return a pixmap smaller than asked for, but not a larger one, so equal sizes
        // show that the icon really fills the menu's icon size.
        QCOMPARE(entry->icon().pixmap(QSize(size, size)).size(), QSize(size, size));
        QVERIFY(entry->isIconVisibleInMenu());

        // An entry two submenus deep copies its full text.
        QMenu *outer = QMenu::menuInAction(block.at(15));
        QVERIFY(outer);
        // The outer submenu covers entries 16 to 240 in steps of 15, so its second item is 31 to
        // 45, and the third entry in there is number 33.
        QMenu *inner = QMenu::menuInAction(outer->actions().at(1));
        QVERIFY(inner);
        QCOMPARE(inner->title(), texts::menu_more_entries(31, 45));
        inner->actions().at(2)->trigger();
        // Comparing the whole list also shows that one trigger copies exactly once, and that
        // building the menu copied nothing.
        QCOMPARE(copied, QStringList{QStringLiteral("https://x.test/33")});
        QVERIFY(!inner->actions().at(2)->icon().isNull());

        // Removing the block disposes of its submenus and leaves the fixed menu.
        const QPointer<QMenu> watched_outer(outer), watched_inner(inner);
        const QPointer<QAction> watched_entry(entry);
        remove_quickcopy_block(menu, block);
        QVERIFY(block.empty());
        // Checked with no event loop run in between, so the objects have to be deleted at once;
        // deleteLater would leave them alive here.
        QVERIFY(watched_outer.isNull() && watched_inner.isNull() && watched_entry.isNull());
        // The eight fixed actions added at the top of this case, separators included.
        QCOMPARE(menu.actions().size(), 8);
    }

    void built_menu_stays_one_column_on_screen_data()
    {
        QTest::addColumn<int>("count");
        // Both sides of each step in depth: 15 and 16 around the first submenu, 240 and 241 around
        // the second level. 10000 needs a third level, as 15 submenus of 225 entries cover only
        // 3375.
        for (const int count : {15, 16, 240, 241, 1000, 10000})
            QTest::addRow("%d", count) << count;
    }
    void built_menu_stays_one_column_on_screen()
    {
        QFETCH(int, count);
        QMenu menu;
        menu.addAction(texts::menu_enabled());
        QAction *before = menu.addSeparator();
        for (const QString &fixed :
             {texts::menu_settings(), texts::menu_restart_osc(), texts::menu_open_folder(), texts::menu_quit()})
            menu.addAction(fixed);
        add_quickcopy_block(menu, before, quickcopy_layout(numbered_links(count)), [](const QString &) {});
        // A menu taller than the screen would wrap into a second column.
        const int column = menu.actionGeometry(menu.actions().front()).left();
        // An action in a second column would have a larger left edge than the first action.
        for (QAction *action : menu.actions())
            QCOMPARE(menu.actionGeometry(action).left(), column);
        // The menu is never shown, so its size hint stands for the height it would take on the
        // screen.
        QVERIFY(menu.sizeHint().height() <= menu.screen()->availableGeometry().height());
    }

    void empty_layout_adds_nothing()
    {
        QMenu menu;
        QAction *before = menu.addSeparator();
        // Without items the block has no closing separator either, so the menu keeps only the
        // action it started with.
        const auto block = add_quickcopy_block(menu, before, {}, [](const QString &) {});
        QVERIFY(block.empty());
        QCOMPARE(menu.actions().size(), 1);
    }
};

// The cases create widgets, which need a QApplication; QTEST_MAIN makes one when built with Qt
// Widgets. As the class with Q_OBJECT is defined in a .cpp file, its moc output has to be included
// after it.
QTEST_MAIN(TestQuickCopyMenu)
#include "test_quickcopy_menu.moc"
