// The settings dialog: what it shows, the row buttons, the test button's three
// answers, what "保存" writes, that cancelling writes nothing, and that a save
// that cannot be written keeps the dialog open.

#include "config/config_store.h"
#include "base/log.h"
#include "config/settings.h"
#include "base/paths.h"
#include "test_support.h"
#include "tray/message_box.h"
#include "tray/platform/clipboard.h"
#include "tray/settings_dialog.h"
#include "tray/texts.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace tessarune;
using tessarune::test::J;
using tessarune::test::read_file;
using tessarune::test::TempHome;
using tessarune::test::write_file;

// Operates a settings dialog through its real widgets and compares what reaches the message boxes,
// the clipboard, the config file and the log. Each dialog is built from parsed settings, a saver
// and a set of services. The saver stores into document_ and the config file, or fails on demand
// with save_failure_, while the box service only records its calls in boxes_. That state is reset
// before each test or data row, so counts and file checks refer to one run. The metatype
// declarations cover types used as columns in the data tables.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(tessarune::MessageKind)
Q_DECLARE_METATYPE(std::optional<QStringList>)
Q_DECLARE_METATYPE(QList<bool>)

namespace {

Config parse(const std::string &json)
{
    return Config::parse(json);
}

// The file as written, parsed without the migration load_config would run.
Config stored_file()
{
    return Config::parse(read_file(config_file()).toStdString());
}

// The keys come in iteration order, so comparing two of these lists checks their order as well as
// their presence.
QStringList keys_of(const Config &cfg)
{
    QStringList keys;
    for (auto it = cfg.begin(); it != cfg.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// A column's texts; a cell without an item reads as a null string.
QStringList column(const QTableWidget *table, int col)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *item = table->item(row, col);
        // QString treats null and empty as equal, so an expected "" matches both a missing item
        // and an empty one.
        texts << (item ? item->text() : QString());
    }
    return texts;
}

QTableWidget *table_of(SettingsDialog &dialog)
{
    // Widgets are looked up by object name, and the result is used unchecked. Renaming one in the
    // dialog gives a null pointer here.
    return dialog.findChild<QTableWidget *>(QStringLiteral("links"));
}

// Each row is {param, text}; a null string leaves that cell without an item.
void fill_rows(SettingsDialog &dialog, const QList<QStringList> &rows)
{
    // The rows are cleared first, then added through the dialog's own append_row, so the cells are
    // made the way the dialog makes them. Each new row is expected at the end.
    table_of(dialog)->setRowCount(0);
    for (const QStringList &row : rows) {
        dialog.append_row(row.at(0), row.at(1));
        const int r = table_of(dialog)->rowCount() - 1;
        // takeItem() hands the item to the caller, hence the delete. The test is isNull(), not
        // isEmpty(): "" keeps an item with empty text, QString() leaves the cell with none.
        for (int c = 0; c < 2; ++c)
            if (row.at(c).isNull())
                delete table_of(dialog)->takeItem(r, c);
    }
}

QCheckBox *check_box(SettingsDialog &dialog, const char *name)
{
    return dialog.findChild<QCheckBox *>(QLatin1String(name));
}

QPushButton *row_button(SettingsDialog &dialog, const char *name)
{
    return dialog.findChild<QPushButton *>(QLatin1String(name));
}

QDialogButtonBox *button_box(SettingsDialog &dialog)
{
    return dialog.findChild<QDialogButtonBox *>();
}

QPushButton *save_button(SettingsDialog &dialog)
{
    // Found by its standard role, so the helper doesn't depend on the translated label.
    return button_box(dialog)->button(QDialogButtonBox::Save);
}

QIcon some_icon()
{
    // A filled pixmap makes the icon non-null, which the window icon check needs.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    return QIcon(pixmap);
}

// What typing into a cell leaves behind, without the editor.
void set_cell(QTableWidget *table, int row, int col, const QString &text)
{
    // A missing item has to be created, since there is nothing to set the text on. setItem() takes
    // ownership of it, hence the release().
    if (QTableWidgetItem *item = table->item(row, col))
        item->setText(text);
    else
        table->setItem(row, col, std::make_unique<QTableWidgetItem>(text).release());
}

void select_cell(QTableWidget *table, int row, int col)
{
    // Select without a clear flag adds to the selection, so repeated calls build up a set. Only
    // this one cell is selected, not its row, unlike with a mouse click.
    table->selectionModel()->select(table->model()->index(row, col), QItemSelectionModel::Select);
}

// One recorded request for a message box. The parent is only compared with the dialog's address;
// it is not owned, and the record can outlive the dialog.
struct ShownBox
{
    QWidget *parent;
    MessageKind kind;
    QString title;
    QString text;
};

} // namespace

// QtTest runs the private slots one by one, and one with a matching _data() slot once per row.
// init() and cleanup() run around each of those rows, so rows share nothing through the members.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home_;
    // Boxes in the order the dialog asked for them. Several tests rely on it being empty to show
    // that nothing was reported.
    std::vector<ShownBox> boxes_;
    // What the dialog's saver writes into, as the tray's record would be;
    // while save_failure_ is set every save fails with it.
    Config document_;
    QString save_failure_;

    // Copies the document into document_, so a temporary may be passed. The returned function
    // works on that member through this, so a test should have one dialog at a time, and the
    // dialog must not outlive the test object.
    SettingsDialog::Saver saver_for(const Config &document)
    {
        document_ = document;
        return [this](const Settings &settings, QString *error) {
            // The failure returns before store_settings is reached, so document_ and the file both
            // stay as they were. The text goes back through error, which must be a valid pointer.
            if (!save_failure_.isEmpty()) {
                *error = save_failure_;
                return false;
            }
            // On success this changes document_ as well as the file, and the tests compare both.
            return store_settings(settings, document_, error);
        };
    }

    // Every box is answered here; none may wait for a click. The test button
    // copies to the real clipboard.
    SettingsDialog::Services services()
    {
        // The members are given in order: the box callback, then the copier. The callback returns
        // at once, so no nested event loop starts and a click that raises a box returns to the
        // test.
        return {[this](QWidget *parent, MessageKind kind, const QString &title, const QString &text) {
                    boxes_.push_back({parent, kind, title, text});
                },
                clipboard_copier()};
    }

private slots:
    void init()
    {
        // The home comes first, so that config_file() and log_file() lead into a fresh folder for
        // this run.
        home_ = std::make_unique<TempHome>();
        save_failure_.clear();
        boxes_.clear();
        // A known text on the clipboard lets a test tell "nothing was copied" from "an empty text
        // was copied".
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void cleanup()
    {
        save_failure_.clear();
        home_.reset();
    }

    // The record column holds JSON as stored; the others hold what the widgets should show for it.
    void construction_shows_the_record_data()
    {
        QTest::addColumn<std::string>("record");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("chat");
        QTest::addColumn<bool>("autorun");

        QStringList default_params;
        QStringList default_texts;
        // The expected rows are taken from DEFAULT_CONFIG, so this data row follows when the
        // default links change.
        for (const Link &link : parse_settings(DEFAULT_CONFIG).links) {
            default_params << link.param;
            default_texts << link.text;
        }
        QTest::newRow("defaults") << DEFAULT_CONFIG.dump() << default_params << default_texts << true << false << true;
        // The three switches are each the opposite of their fallback, so a dialog that ignored the
        // record would fail on all of them.
        QTest::newRow("switches as stored")
            << J("{'enabled':false,'run_at_login':false,'send_chatbox':true,'links':[]}") << QStringList()
            << QStringList() << false << true << false;
        QTest::newRow("absent keys use the fallbacks")
            << J("{}") << QStringList() << QStringList() << true << false << true;
        // Nothing is converted: 'no' doesn't switch enabled off and 1 doesn't switch send_chatbox
        // on. Each value of the wrong type gives the same result as a missing key.
        QTest::newRow("switches of another type use the fallbacks")
            << J("{'enabled':'no','send_chatbox':1,'run_at_login':null}") << QStringList() << QStringList() << true
            << false << true;
        // A non-empty text wins over url, as with q. A missing, empty or null text falls back to
        // url: url02 has no text key, p has an empty one, and r has null with an empty url, which
        // leaves an empty cell.
        QTest::newRow("older links keep their text under url")
            << J("{'links':[{'param':'url02','url':'https://old.test/a'},"
                 "{'param':'p','text':'','url':'https://old.test/b'},"
                 "{'param':'q','text':'https://new.test/q','url':'https://old.test/q'},"
                 "{'param':'r','text':null,'url':''}]}")
            << QStringList{"url02", "p", "q", "r"}
            << QStringList{"https://old.test/a", "https://old.test/b", "https://new.test/q", ""} << true << false
            << true;
        // Neither plain nor ideographic nor no-break spaces are removed on loading; trimming
        // belongs to saving. A link without a param still gets its row, so that the user can
        // complete it.
        QTest::newRow("shown untrimmed, as stored")
            << J("{'links':[{'param':'  url01 ','text':'\u3000 https://x.test/a\u00a0'},{'text':'no param'}]}")
            << QStringList{"  url01 ", ""} << QStringList{"\u3000 https://x.test/a\u00a0", "no param"} << true << false
            << true;
    }
    void construction_shows_the_record()
    {
        QFETCH(std::string, record);
        QFETCH(QStringList, params);
        QFETCH(QStringList, texts);
        QFETCH(bool, enabled);
        QFETCH(bool, chat);
        QFETCH(bool, autorun);

        const Config cfg = parse(record);
        SettingsDialog dialog(parse_settings(cfg), some_icon(), saver_for(cfg), services());
        // saved_settings() has no value until a save succeeds, so callers can tell a save from a
        // cancel.
        QVERIFY(!dialog.saved_settings());
        QCOMPARE(table_of(dialog)->rowCount(), params.size());
        QCOMPARE(column(table_of(dialog), 0), params);
        QCOMPARE(column(table_of(dialog), 1), texts);
        QCOMPARE(check_box(dialog, "enabled")->isChecked(), enabled);
        QCOMPARE(check_box(dialog, "send_chatbox")->isChecked(), chat);
        QCOMPARE(check_box(dialog, "run_at_login")->isChecked(), autorun);
        // Odd or outdated records are shown without raising a box.
        QVERIFY(boxes_.empty());
    }

    void add_row_appends_an_empty_row()
    {
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        const QStringList params = column(table_of(dialog), 0);
        // Two clicks, to show that an unfilled new row doesn't stop the next one from being added.
        row_button(dialog, "add")->click();
        row_button(dialog, "add")->click();
        QCOMPARE(table_of(dialog)->rowCount(), params.size() + 2);
        // The rows that were there keep their order, with the new ones after them.
        QCOMPARE(column(table_of(dialog), 0).mid(0, params.size()), params);
        for (int row : {table_of(dialog)->rowCount() - 2, table_of(dialog)->rowCount() - 1})
            for (int col : {0, 1}) {
                const QTableWidgetItem *item = table_of(dialog)->item(row, col);
                // Either form of emptiness will do: no item at all, or an item with empty text.
                QVERIFY(!item || item->text().isEmpty());
            }
        // The new row takes what is typed into it.
        set_cell(table_of(dialog), table_of(dialog)->rowCount() - 1, 0, "typed");
        QCOMPARE(column(table_of(dialog), 0).last(), QStringLiteral("typed"));
    }

    void delete_removes_every_selected_row_data()
    {
        QTest::addColumn<QList<QPoint>>("cells"); // (column, row), in the order selected
        QTest::addColumn<QStringList>("remaining");
        // The params of the default links, in order. The expected lists below are this one less
        // the deleted rows, so a change to the defaults means changing them all.
        const QStringList all{"url01", "url02", "url03", "playlist01", "playlist02", "image01", "image02", "image03"};

        // Rows count from 0 here: cells in rows 1 and 4 take away url02 and playlist02.
        QTest::newRow("cells in rows 2 and 5")
            << QList<QPoint>{{0, 1}, {1, 4}}
            << QStringList{"url01", "url03", "playlist01", "image01", "image02", "image03"};
        // The same rows picked in the opposite order must give the same result. Removing a row
        // shifts those below it up, so the outcome must not depend on the order of selection.
        QTest::newRow("rows 5 and 2, selected upwards")
            << QList<QPoint>{{1, 4}, {0, 1}}
            << QStringList{"url01", "url03", "playlist01", "image01", "image02", "image03"};
        // Row 3 is selected twice and row 6 once, so only playlist01 and image02 go. Taking row 3
        // out twice would also remove playlist02, which moves up into its place.
        QTest::newRow("both cells of one row count once")
            << QList<QPoint>{{0, 3}, {1, 3}, {0, 6}}
            << QStringList{"url01", "url02", "url03", "playlist02", "image01", "image03"};
        QTest::newRow("first and last") << QList<QPoint>{
            {1, 7}, {0, 0}} << QStringList{"url02", "url03", "playlist01", "playlist02", "image01", "image02"};
        // Delete without a selection does nothing and, as checked below, raises no box.
        QTest::newRow("nothing selected") << QList<QPoint>{} << all;
    }
    void delete_removes_every_selected_row()
    {
        QFETCH(QList<QPoint>, cells);
        QFETCH(QStringList, remaining);
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        // The points hold the column in x and the row in y, while select_cell takes the row first.
        for (const QPoint &cell : cells)
            select_cell(table_of(dialog), cell.y(), cell.x());
        row_button(dialog, "delete")->click();
        QCOMPARE(column(table_of(dialog), 0), remaining);
        QVERIFY(boxes_.empty());
    }

    void delete_rows_picked_with_the_mouse()
    {
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        dialog.show();
        // Cell positions and mouse events need a window that is really shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QWidget *viewport = table_of(dialog)->viewport();
        // Gives a cell's centre in viewport coordinates, which is why the clicks go to the
        // viewport and not to the table.
        const auto centre = [&](int row, int col) {
            return table_of(dialog)->visualRect(table_of(dialog)->model()->index(row, col)).center();
        };
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, centre(1, 1));
        // Control adds to the selection; a plain click would replace the first row. The two clicks
        // hit different columns, to show that the column doesn't matter.
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centre(4, 0));
        // A click selects whole rows.
        QCOMPARE(table_of(dialog)->selectionModel()->selectedRows().size(), 2);
        QTest::mouseClick(row_button(dialog, "delete"), Qt::LeftButton);
        QCOMPARE(column(table_of(dialog), 0),
                 (QStringList{"url01", "url03", "playlist01", "image01", "image02", "image03"}));
    }

    void test_button_data()
    {
        QTest::addColumn<int>("row"); // -1: nothing selected
        QTest::addColumn<int>("col");
        QTest::addColumn<MessageKind>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("clipboard");

        const QString before = "before";
        // With row -1 no cell is selected and the col value isn't used.
        QTest::newRow("no selection") << -1 << 0 << MessageKind::Information << texts::test_copy_no_selection()
                                      << before;
        QTest::newRow("plain text") << 0 << 1 << MessageKind::Information
                                    << texts::test_copy_done(QStringLiteral("https://a.test/1")) << "https://a.test/1";
        // The text column is what gets copied, whichever cell of the row is selected.
        QTest::newRow("param cell selected copies the row's text")
            << 0 << 0 << MessageKind::Information << texts::test_copy_done(QStringLiteral("https://a.test/1"))
            << "https://a.test/1";
        // An empty text is answered with a warning, and the clipboard keeps its earlier content.
        QTest::newRow("empty text cell") << 1 << 1 << MessageKind::Warning << texts::test_copy_empty_text() << before;
        // Row 4 is filled with a null string, so its text cell has no item. It must be answered
        // like an empty one.
        QTest::newRow("text cell without item")
            << 4 << 0 << MessageKind::Warning << texts::test_copy_empty_text() << before;
        // The copy is not trimmed, although saving the same row would trim it.
        QTest::newRow("surrounding spaces copied as typed")
            << 2 << 1 << MessageKind::Information << texts::test_copy_done(QStringLiteral("  https://c.test/x\u3000 "))
            << "  https://c.test/x\u3000 ";
        // Only a text of length zero counts as empty here. On saving, a text of nothing but spaces
        // does count as blank and its row is dropped.
        QTest::newRow("spaces only are not empty")
            << 3 << 1 << MessageKind::Information << texts::test_copy_done(QStringLiteral("   ")) << "   ";
        // A message box is laid out to fit its whole text: a megabyte would freeze the dialog.
        QTest::newRow("long text shown cut, copied whole")
            << 5 << 1 << MessageKind::Information
            << texts::test_copy_done(QString(120, QLatin1Char('x')) + QStringLiteral("…"))
            << QString(1'000'000, QLatin1Char('x'));
    }
    void test_button()
    {
        QFETCH(int, row);
        QFETCH(int, col);
        QFETCH(MessageKind, kind);
        QFETCH(QString, message);
        QFETCH(QString, clipboard);

        setup_logging();
        SettingsDialog dialog(parse_settings(parse(J("{}"))), some_icon(), saver_for(parse(J("{}"))), services());
        // The positions matter: the data rows refer to these entries by index, from 0 for "a" to 5
        // for "f".
        fill_rows(dialog, {{"a", "https://a.test/1"},
                           {"b", ""},
                           {"c", "  https://c.test/x\u3000 "},
                           {"d", "   "},
                           {"e", QString()},
                           {"f", QString(1'000'000, QLatin1Char('x'))}});
        if (row >= 0)
            select_cell(table_of(dialog), row, col);
        row_button(dialog, "test")->click();

        // One click gives exactly one box, whether the copy worked or not.
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].parent, &dialog);
        QCOMPARE(boxes_[0].kind, kind);
        QCOMPARE(boxes_[0].title, texts::test_copy_title());
        QCOMPARE(boxes_[0].text, message);
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        // A test copy is no save: the dialog stays open, nothing is written or logged.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // The fresh home has no config file, so its mere existence would show that something was
        // written.
        QVERIFY(!QFileInfo::exists(config_file()));
        shutdown_logging();
        QCOMPARE(read_file(log_file()).count('\n'), 1); // "App started" only
    }

    void typed_text_is_what_counts()
    {
        SettingsDialog dialog(parse_settings(parse(J("{'links':[]}"))), some_icon(),
                              saver_for(parse(J("{'links':[]}"))), services());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        row_button(dialog, "add")->click();
        const int row = table_of(dialog)->rowCount() - 1;

        // editItem() opens the cell's editor and gives it the focus, which is how the test gets
        // hold of it. It needs an item in the cell, so the add button has to create one.
        table_of(dialog)->setCurrentCell(row, 0);
        table_of(dialog)->editItem(table_of(dialog)->item(row, 0));
        // The param cell's editor is an editable list; typing still goes in.
        auto *param_editor = qobject_cast<QComboBox *>(QApplication::focusWidget());
        // The cast gives null if the focus is on another kind of widget, so this also catches an
        // editor that didn't open.
        QVERIFY(param_editor);
        QVERIFY(param_editor->isEditable());
        QTest::keyClicks(param_editor, "url09");
        QTest::keyClick(param_editor, Qt::Key_Tab); // on to the text cell, still editing
        // Tab closed the first editor and opened one in the text cell, so the focus widget has to
        // be fetched again.
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QTest::keyClicks(editor, "  https://typed.test/9 ");

        // The test button takes the text being typed, spaces and all, even
        // while the editor is still open.
        row_button(dialog, "test")->click();
        // Nothing has been committed to the cell by Tab or Return at this point; the copied text
        // comes from the editor that is still open.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("  https://typed.test/9 "));
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].kind, MessageKind::Information);

        // "保存" while the cell is still being edited keeps what was typed last.
        QTest::keyClicks(editor, "x");
        // click() doesn't move the focus as a mouse press would, so nothing closes the editor from
        // outside. The dialog has to take over its text itself before it saves.
        save_button(dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(stored_file()["links"], parse(J("[{'param':'url09','text':'https://typed.test/9 x'}]")));
    }

    void save_writes_the_dialog_state_data()
    {
        QTest::addColumn<std::string>("record");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("chat");
        QTest::addColumn<bool>("autorun");
        QTest::addColumn<std::string>("expected");

        // Of eight rows only the first and the last have both a param and a text after trimming.
        // Ideographic and no-break spaces count as blank, and so does a cell without an item.
        QTest::newRow("incomplete rows dropped, the rest trimmed")
            << J("{'enabled':true,'run_at_login':true,'send_chatbox':false,'links':[]}")
            << QList<QStringList>{{"  url01 ", " https://a.test/1\u3000"},
                                  {"url02", ""},
                                  {"", "https://orphan.test"},
                                  {"\u3000 ", "https://blank-param.test"},
                                  {"url03", " \u00a0 "},
                                  {QString(), "no param item"},
                                  {"no text item", QString()},
                                  {"image01", "https://b.test/1"}}
            << true << false << true
            << J("{'enabled':true,'run_at_login':true,'send_chatbox':false,'links':["
                 "{'param':'url01','text':'https://a.test/1'},{'param':'image01','text':'https://b.test/1'}]}");
        // Known keys are updated where they stand, and custom and the vrc_ keys pass through
        // unchanged. send_chatbox was missing, so it goes to the end. The links array is replaced
        // as a whole, so the old link's url and extra keys are gone.
        QTest::newRow("keys keep their places, unknown keys stay, absent ones appended")
            << J("{'vrc_in_ip':'127.0.0.1','links':[{'param':'old','url':'https://old.test','extra':1}],"
                 "'custom':{'k':[1,2]},'run_at_login':true,'vrc_out_port':9001,'enabled':false}")
            << QList<QStringList>{{"url02", "https://x.test/2"}} << true << true << false
            << J("{'vrc_in_ip':'127.0.0.1','links':[{'param':'url02','text':'https://x.test/2'}],"
                 "'custom':{'k':[1,2]},'run_at_login':false,'vrc_out_port':9001,'enabled':true,"
                 "'send_chatbox':true}");
        // Deleting all links stores an empty array and doesn't bring the defaults back. The
        // connection keys, which the dialog doesn't show, keep their values.
        QTest::newRow("every row deleted")
            << DEFAULT_CONFIG.dump() << QList<QStringList>{} << false << false << false
            << J("{'enabled':false,'run_at_login':false,'send_chatbox':false,'links':[],"
                 "'vrc_in_ip':'127.0.0.1','vrc_in_port':9000,'vrc_out_ip':'127.0.0.1','vrc_out_port':9001}");
        // Starting from an empty record, this also fixes the order in which missing keys are
        // added: enabled, send_chatbox, run_at_login, links. The text includes a character outside
        // the basic plane, which UTF-16 holds as two units.
        QTest::newRow("non-ascii kept") << J("{}") << QList<QStringList>{{"テスト", "https://例え.jp/\U0001F4CB"}}
                                        << true << false << true
                                        << J("{'enabled':true,'send_chatbox':false,'run_at_login':true,"
                                             "'links':[{'param':'テスト','text':'https://例え.jp/\U0001F4CB'}]}");
    }
    void save_writes_the_dialog_state()
    {
        QFETCH(std::string, record);
        QFETCH(QList<QStringList>, rows);
        QFETCH(bool, enabled);
        QFETCH(bool, chat);
        QFETCH(bool, autorun);
        QFETCH(std::string, expected);

        const Config given = parse(record);
        SettingsDialog dialog(parse_settings(given), some_icon(), saver_for(given), services());
        // Shown first, so that the later isVisible() check proves the save closed the dialog.
        dialog.show();
        // This replaces the rows loaded from the record, so what is saved comes from the table and
        // not from the settings passed in.
        fill_rows(dialog, rows);
        check_box(dialog, "enabled")->setChecked(enabled);
        check_box(dialog, "send_chatbox")->setChecked(chat);
        check_box(dialog, "run_at_login")->setChecked(autorun);
        QTest::mouseClick(save_button(dialog), Qt::LeftButton);

        const Config want = parse(expected);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QVERIFY(boxes_.empty());
        // The dumps are compared as text, so the order of the keys counts, and a failure prints
        // both sides.
        QCOMPARE(QString::fromStdString(document_.dump()), QString::fromStdString(want.dump()));
        QVERIFY(dialog.saved_settings());
        // The settings reported back match the stored form, with texts trimmed and incomplete rows
        // left out, not the raw cells.
        QCOMPARE(*dialog.saved_settings(), parse_settings(want));
        const Config saved = stored_file();
        QCOMPARE(keys_of(saved), keys_of(want));
        QCOMPARE(QString::fromStdString(saved.dump()), QString::fromStdString(want.dump()));
        // The last check is on bytes, so the file must have exactly the layout that
        // serialize_config gives.
        QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(want)));
    }

    // The three ways out of the dialog that must not save; the row names say which is meant.
    void cancel_stores_nothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("キャンセル") << "cancel";
        QTest::newRow("Esc") << "escape";
        QTest::newRow("close button") << "close";
    }
    void cancel_stores_nothing()
    {
        QFETCH(QString, how);
        const QByteArray stored = QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG));
        // A file is put in place first, so that a rewrite shows up as changed bytes.
        QVERIFY(write_file(config_file(), stored));

        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Edits of several kinds come before the cancel: two switches, a deleted row, and an added
        // row that is complete enough to be saved. All of it has to stay in the widgets until a
        // save.
        check_box(dialog, "enabled")->setChecked(false);
        check_box(dialog, "send_chatbox")->setChecked(true);
        select_cell(table_of(dialog), 0, 0);
        row_button(dialog, "delete")->click();
        row_button(dialog, "add")->click();
        set_cell(table_of(dialog), table_of(dialog)->rowCount() - 1, 0, "new");
        set_cell(table_of(dialog), table_of(dialog)->rowCount() - 1, 1, "https://new.test");

        if (how == "cancel")
            QTest::mouseClick(button_box(dialog)->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();

        // Rejected is also the result of a dialog nobody has answered yet, so the visibility check
        // that follows is what shows it was closed.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(read_file(config_file()), stored);
        // document_ would change if the saver ran, so this shows it was not called, which the file
        // alone might not.
        QCOMPARE(document_, DEFAULT_CONFIG);
        QVERIFY(!dialog.saved_settings());
        QVERIFY(boxes_.empty());
    }

    void save_failure_keeps_the_dialog_open()
    {
        setup_logging();
        const QByteArray stored = QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG));
        QVERIFY(write_file(config_file(), stored));
        // Set before the dialog runs; it stays in force until the timer callback clears it.
        save_failure_ = QStringLiteral("No space left on device");

        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        check_box(dialog, "enabled")->setChecked(false);
        QPushButton *save = save_button(dialog);

        // Driven through the real modal run: the first "保存" fails, the retry succeeds.
        int failed_result = -1;
        // The start values can't pass by accident: -1 is neither Accepted nor Rejected, and false
        // is the opposite of what is expected. If the callback never ran, the checks would fail.
        bool visible_after_failure = false;
        // A zero timer fires once exec() has its event loop running, so the click arrives inside
        // the modal run.
        QTimer::singleShot(0, &dialog, [&] {
            QTest::mouseClick(save, Qt::LeftButton);
            // The click is handled before mouseClick() returns, so the failed save is over and the
            // state can be read at once.
            failed_result = dialog.result();
            visible_after_failure = dialog.isVisible();
            // Cleared before the retry is queued. The second click waits for the next turn of the
            // loop, after this callback has returned.
            save_failure_.clear();
            QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(save, Qt::LeftButton); });
        });
        // Should neither click close the dialog, this ends exec() after ten seconds with Rejected,
        // and the outcome check fails. The dialog is the timer's context, so the timer is dropped
        // with it.
        QTimer::singleShot(10000, &dialog, &QDialog::reject); // never hang the run
        const int outcome = dialog.exec();

        QCOMPARE(failed_result, int(QDialog::Rejected));
        QVERIFY(visible_after_failure);
        // Two saves but one box: the successful retry reports nothing.
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].parent, &dialog);
        QCOMPARE(boxes_[0].kind, MessageKind::Warning);
        QCOMPARE(boxes_[0].title, texts::save_failed_title());
        QCOMPARE(boxes_[0].text, texts::save_failed(QStringLiteral("No space left on device")));

        QCOMPARE(outcome, int(QDialog::Accepted));
        // The switch set before the failed attempt is what the retry stored, so the edit wasn't
        // lost in between.
        QCOMPARE(stored_file()["enabled"], Config(false));
        shutdown_logging();
        const QByteArray log = read_file(log_file());
        // The saver's error text follows the message on a line of its own, with CRLF line ends.
        QVERIFY2(log.contains(" ERROR Failed to save settings\r\nNo space left on device\r\n"), log.constData());
        QCOMPARE(log.count(" ERROR "), 1);
    }

    void save_failure_leaves_the_file()
    {
        const QByteArray stored = QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG));
        QVERIFY(write_file(config_file(), stored));
        save_failure_ = QStringLiteral("Access is denied");
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        dialog.show();
        // Nothing is selected yet, so this first click removes no row.
        row_button(dialog, "delete")->click();
        select_cell(table_of(dialog), 0, 0);
        // This one removes row 0, so the eight default links become the seven rows counted at the
        // end.
        row_button(dialog, "delete")->click();
        // Called directly, without the button, so the failure handling must work outside exec() as
        // well.
        dialog.save_settings();
        dialog.save_settings(); // each attempt answers for itself
        QCOMPARE(read_file(config_file()), stored);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Each failed attempt raises its own box, even with the same reason as before.
        QCOMPARE(boxes_.size(), std::size_t{2});
        QCOMPARE(boxes_[1].text, texts::save_failed(QStringLiteral("Access is denied")));
        // The edits survive the failure, ready for the retry.
        QCOMPARE(table_of(dialog)->rowCount(), 7);
    }

    void learning_fills_a_row_data()
    {
        QTest::addColumn<int>("selected");         // -1: none
        QTest::addColumn<bool>("delete_selected"); // the row goes before the answer
        QTest::addColumn<QString>("answer");       // empty: the time ran out
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::string>("stored");
        // The param is replaced in the selected row, and the text B beside it stays.
        QTest::newRow("selected row filled")
            << 1 << false << "url05" << QStringList{"a", "url05"} << texts::learn_received("url05")
            << J("[{'param':'a','text':'A'},{'param':'url05','text':'B'}]");
        // The new row has a param but no text, so it shows in the table and is left out on saving.
        // That is why the stored links are only a and b.
        QTest::newRow("none selected: a new row")
            << -1 << false << "FT/v2/Blink" << QStringList{"a", "b", "FT/v2/Blink"}
            << texts::learn_received("FT/v2/Blink") << J("[{'param':'a','text':'A'},{'param':'b','text':'B'}]");
        // With row 0 gone, b moves up to index 0. The answer must not land there just because the
        // index matches, so it goes into a row of its own.
        QTest::newRow("selected row deleted meanwhile: a new row")
            << 0 << true << "url07" << QStringList{"b", "url07"} << texts::learn_received("url07")
            << J("[{'param':'b','text':'B'}]");
        // A timeout changes only the status line; the selected row keeps its param.
        QTest::newRow("nothing within the time")
            << 0 << false << "" << QStringList{"a", "b"} << texts::learn_timed_out()
            << J("[{'param':'a','text':'A'},{'param':'b','text':'B'}]");
    }
    void learning_fills_a_row()
    {
        QFETCH(int, selected);
        QFETCH(bool, delete_selected);
        QFETCH(QString, answer);
        QFETCH(QStringList, params);
        QFETCH(QString, status);
        QFETCH(std::string, stored);
        const Config cfg = parse(J("{'links':[{'param':'a','text':'A'},{'param':'b','text':'B'}]}"));
        SettingsDialog dialog(parse_settings(cfg), some_icon(), saver_for(cfg), services());
        // Records the dialog's requests. Nothing answers them here, so the test plays the part of
        // the listener by calling param_learned or learning_timed_out.
        QSignalSpy requested(&dialog, &SettingsDialog::learning_requested);
        QTableWidget *table = table_of(dialog);
        if (selected >= 0)
            table->selectRow(selected);
        QPushButton *learn = row_button(dialog, "learn");
        QCOMPARE(learn->text(), texts::settings_learn());
        auto *status_line = dialog.findChild<QLabel *>(QStringLiteral("status"));
        QVERIFY(status_line);

        learn->click();
        QCOMPARE(requested.size(), 1);
        QVERIFY(!learn->isEnabled()); // one learning at a time
        if (delete_selected)
            row_button(dialog, "delete")->click();
        // The selection is cleared before the answer comes, so the row to fill has to be
        // remembered from the moment learning began.
        table->clearSelection();
        if (answer.isEmpty())
            dialog.learning_timed_out();
        else
            dialog.param_learned(answer);
        // A late second answer changes nothing.
        dialog.param_learned(QStringLiteral("late"));
        dialog.learning_timed_out();

        QCOMPARE(column(table, 0), params);
        // Still the first answer's message, although "late" and a timeout came after it.
        QCOMPARE(status_line->text(), status);
        // The status is also set as the label's accessible description, so a screen reader can get
        // at it.
        QCOMPARE(QAccessible::queryAccessibleInterface(status_line)->text(QAccessible::Description), status);
        // Both endings, an answer and a timeout, must make the button usable again.
        QVERIFY(learn->isEnabled());
        save_button(dialog)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(stored_file()["links"], parse(stored));
    }

    void param_editor_offers_the_known_names()
    {
        SettingsDialog dialog(parse_settings(parse(J("{'links':[{'param':'x','text':'X'}]}"))), some_icon(),
                              saver_for(parse(J("{'links':[]}"))), services());
        // Given out of order, and url01 arrives again as a suggestion below, so the list has to be
        // sorted and free of duplicates.
        dialog.set_avatar_params(QStringList{"url02", "url01"});
        dialog.add_suggestion(QStringLiteral("seen"));
        dialog.add_suggestion(QStringLiteral("url01"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTableWidget *table = table_of(dialog);
        table->setCurrentCell(0, 0);
        table->editItem(table->item(0, 0));
        auto *combo = qobject_cast<QComboBox *>(QApplication::focusWidget());
        QVERIFY(combo);
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        // One sorted list from both sources, the avatar's params and the names seen, with url01 in
        // it once.
        QCOMPARE(items, (QStringList{"seen", "url01", "url02"}));
        // The cell's own text is kept although "x" isn't among the names offered.
        QCOMPARE(combo->currentText(), QStringLiteral("x"));
        QCOMPARE(combo->accessibleName(), texts::settings_param_column());
        // Picking from the list fills the cell; case is never folded.
        combo->setCurrentIndex(1);
        QTest::keyClick(combo, Qt::Key_Tab);
        QCOMPARE(column(table, 0), QStringList{"url01"});
        table->setCurrentCell(0, 0);
        table->editItem(table->item(0, 0));
        // Each edit opens an editor of its own, so the earlier pointer must not be used again.
        combo = qobject_cast<QComboBox *>(QApplication::focusWidget());
        QVERIFY(combo);
        // Selecting everything makes the typing replace "url01" instead of adding to it.
        combo->lineEdit()->selectAll();
        // "URL0" differs from the start of url01 and url02 only in case, so a completion that
        // ignored case could change what was typed.
        QTest::keyClicks(combo, "URL0");
        QTest::keyClick(combo, Qt::Key_Return);
        QTRY_COMPARE(column(table, 0), QStringList{"URL0"}); // Return commits on the next turn

        // Another avatar: only what is read or seen of it is offered.
        dialog.avatar_changed();
        dialog.set_avatar_params(QStringList{"hat", "Blink"});
        dialog.add_suggestion(QStringLiteral("later"));
        table->setCurrentCell(0, 0);
        table->editItem(table->item(0, 0));
        combo = qobject_cast<QComboBox *>(QApplication::focusWidget());
        QVERIFY(combo);
        items.clear();
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        // Neither the earlier avatar's params nor the name seen with it is left, and the new names
        // are again in sorted order.
        QCOMPARE(items, (QStringList{"Blink", "hat", "later"}));
    }

    void missing_params_marked_data()
    {
        // No value and an empty list mean different things: without a value nothing is known and
        // no row is marked, while an empty list is a known avatar on which any named param is
        // missing.
        QTest::addColumn<std::optional<QStringList>>("tree");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QList<bool>>("marked");
        QTest::newRow("no tree known") << std::optional<QStringList>() << QStringList{"url01", "x"}
                                       << QList<bool>{false, false};
        // The blank third row isn't marked: a param that hasn't been entered can't be missing.
        QTest::newRow("missing one marked") << std::optional(QStringList{"url01", "url02"})
                                            << QStringList{"url01", "x", ""} << QList<bool>{false, true, false};
        QTest::newRow("avatar without Bool params")
            << std::optional(QStringList{}) << QStringList{"url01"} << QList<bool>{true};
        // Names are compared with case, so URL01 on the avatar doesn't cover url01 in the table.
        QTest::newRow("case counts") << std::optional(QStringList{"URL01"}) << QStringList{"url01"}
                                     << QList<bool>{true};
        // The comparison uses the trimmed name, as saving would store it, so stray spaces don't
        // mark a row.
        QTest::newRow("spaces trimmed as when saved")
            << std::optional(QStringList{"url01"}) << QStringList{" url01\u3000"} << QList<bool>{false};
    }
    void missing_params_marked()
    {
        QFETCH(std::optional<QStringList>, tree);
        QFETCH(QStringList, params);
        QFETCH(QList<bool>, marked);
        SettingsDialog dialog(parse_settings(parse(J("{'links':[]}"))), some_icon(),
                              saver_for(parse(J("{'links':[]}"))), services());
        QTableWidget *table = table_of(dialog);
        for (const QString &p : params)
            dialog.append_row(p, QStringLiteral("t"));
        // The tree arrives after the rows, so the rows already present have to be judged again.
        dialog.set_avatar_params(tree);
        // Compares three signs of the same state in each row: the icon, the tooltip and the
        // accessible description. The list passed in must have one entry per table row.
        const auto check = [&](const QList<bool> &expected) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(table);
            // A failing QVERIFY or QCOMPARE returns only from this lambda, not from the test,
            // which is why the caller asks currentTestFailed() after check().
            QVERIFY(iface && iface->tableInterface());
            for (int row = 0; row < table->rowCount(); ++row) {
                const QTableWidgetItem *item = table->item(row, 0);
                const QString want = expected[row] ? texts::param_not_on_avatar() : QString();
                QCOMPARE(!item->icon().isNull(), expected[row]);
                QCOMPARE(item->toolTip(), want);
                QAccessibleInterface *cell = iface->tableInterface()->cellAt(row, 0);
                QVERIFY(cell);
                QCOMPARE(cell->text(QAccessible::Description), want);
            }
        };
        check(marked);
        if (QTest::currentTestFailed())
            return;
        // An edit is judged at once; a row added later too.
        set_cell(table, 0, 0, QStringLiteral("nowhere"));
        dialog.append_row(QStringLiteral("zzz"), QStringLiteral("t"));
        QList<bool> after = marked;
        // "nowhere" and "zzz" are in none of the trees, so both are marked exactly when a tree is
        // known. For the row "missing one marked", false, true, false becomes true, true, false,
        // true.
        after[0] = tree.has_value();
        after << tree.has_value();
        check(after);
        if (QTest::currentTestFailed())
            return;
        // No tree known any more: nothing is marked.
        dialog.set_avatar_params(std::nullopt);
        check(QList<bool>(after.size(), false));
    }

    void every_control_has_an_accessible_name()
    {
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), some_icon(), saver_for(DEFAULT_CONFIG), services());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QList<QAbstractButton *> buttons = dialog.findChildren<QAbstractButton *>();
        // A lower bound, because findChildren() also returns buttons that Qt makes inside its own
        // widgets, such as the table's corner button.
        QVERIFY(buttons.size() >= 9); // three switches, four row buttons, 保存, キャンセル
        for (QAbstractButton *b : buttons) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(b);
            QVERIFY(iface);
            // What a screen reader says has to match the label on the button.
            QCOMPARE(iface->text(QAccessible::Name), b->text());
        }
        QAccessibleInterface *status =
            QAccessible::queryAccessibleInterface(dialog.findChild<QLabel *>(QStringLiteral("status")));
        QVERIFY(status);
        // The status label has a fixed accessible name; its changing message goes into the
        // description, as the learning test checks.
        QCOMPARE(status->text(QAccessible::Name), texts::settings_status_name());
        QAccessibleInterface *table = QAccessible::queryAccessibleInterface(table_of(dialog));
        QVERIFY(table && table->tableInterface());
        QCOMPARE(table->text(QAccessible::Name), texts::settings_links_group());
        // The column titles have to be available through the table interface, not only drawn in
        // the header.
        QCOMPARE(table->tableInterface()->columnDescription(0), texts::settings_param_column());
        QCOMPARE(table->tableInterface()->columnDescription(1), texts::settings_text_column());
    }

    void widgets_and_window()
    {
        const QIcon icon = some_icon();
        SettingsDialog dialog(parse_settings(DEFAULT_CONFIG), icon, saver_for(DEFAULT_CONFIG), services());
        QCOMPARE(dialog.windowTitle(), texts::settings_title());
        QVERIFY(!dialog.windowIcon().isNull());
        // Copies of one icon share a cache key, so this shows it is the icon passed in and not
        // just some icon.
        QCOMPARE(dialog.windowIcon().cacheKey(), icon.cacheKey());
        QCOMPARE(dialog.minimumWidth(), 560);
        // Modal without a parent, so it can be opened when there is no main window.
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.parentWidget(), nullptr);

        QCOMPARE(check_box(dialog, "enabled")->text(), texts::settings_enabled());
        QCOMPARE(check_box(dialog, "send_chatbox")->text(), texts::settings_send_chatbox());
        QCOMPARE(check_box(dialog, "run_at_login")->text(), texts::settings_run_at_login());
        QCOMPARE(row_button(dialog, "add")->text(), texts::settings_add_row());
        QCOMPARE(row_button(dialog, "delete")->text(), texts::settings_delete_rows());
        QCOMPARE(row_button(dialog, "test")->text(), texts::settings_test_copy());

        QTableWidget *table = table_of(dialog);
        QCOMPARE(table->columnCount(), 2);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), texts::settings_param_column());
        QCOMPARE(table->horizontalHeaderItem(1)->text(), texts::settings_text_column());
        QVERIFY(table->horizontalHeader()->stretchLastSection());
        QVERIFY(table->verticalHeader()->isHidden());
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);

        QDialogButtonBox *box = button_box(dialog);
        QVERIFY(box);
        // Exactly two, so an additional standard button would be noticed.
        QCOMPARE(box->buttons().size(), 2);
        QCOMPARE(box->button(QDialogButtonBox::Save)->text(), texts::settings_save());
        QCOMPARE(box->button(QDialogButtonBox::Cancel)->text(), texts::settings_cancel());

        // Where a user finds things: top to bottom the three switches, the
        // group with the table, the row buttons below the table, then 保存
        // and キャンセル; every button shown and usable, and Tab goes through
        // them in reading order.
        auto *group = dialog.findChild<QGroupBox *>();
        QVERIFY(group);
        QCOMPARE(group->title(), texts::settings_links_group());
        QVERIFY(group->isAncestorOf(table));
        QPushButton *add = row_button(dialog, "add");
        QPushButton *del = row_button(dialog, "delete");
        QPushButton *test = row_button(dialog, "test");
        for (QWidget *w : {static_cast<QWidget *>(check_box(dialog, "enabled")),
                           static_cast<QWidget *>(check_box(dialog, "send_chatbox")),
                           static_cast<QWidget *>(check_box(dialog, "run_at_login")), static_cast<QWidget *>(add),
                           static_cast<QWidget *>(del), static_cast<QWidget *>(test)})
            QVERIFY(dialog.isAncestorOf(w)); // Qt owns every widget through the dialog
        for (QPushButton *b : {add, del, test})
            QVERIFY(group->isAncestorOf(b));

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.width() >= 560);
        // The widgets sit in different parents, the table and row buttons inside the group box, so
        // their own y() values can't be compared. mapTo() puts them all in the dialog's
        // coordinates.
        const auto top_of = [&dialog](QWidget *w) { return w->mapTo(&dialog, QPoint(0, 0)).y(); };
        const auto bottom_of = [&dialog](QWidget *w) { return w->mapTo(&dialog, QPoint(0, w->height())).y(); };
        const QList<QWidget *> column{check_box(dialog, "enabled"),
                                      check_box(dialog, "send_chatbox"),
                                      check_box(dialog, "run_at_login"),
                                      table,
                                      add,
                                      box};
        // Each widget has to start at or below the end of the one before, so overlapping counts as
        // a failure too.
        for (int i = 1; i < column.size(); ++i)
            QVERIFY2(top_of(column[i]) >= bottom_of(column[i - 1]), qPrintable(column[i]->objectName()));
        // The row buttons share one row under the table, add and delete first.
        QCOMPARE(top_of(del), top_of(add));
        QCOMPARE(top_of(test), top_of(add));
        // x() is relative to the parent, so this comparison relies on the three buttons sharing
        // one.
        QVERIFY(add->x() < del->x() && del->x() < test->x());
        const QList<QPushButton *> buttons{add, del, test, box->button(QDialogButtonBox::Save),
                                           box->button(QDialogButtonBox::Cancel)};
        for (QPushButton *b : buttons) {
            QVERIFY(b->isVisible());
            QVERIFY(b->isEnabled());
            // Focus policies are bit flags, so the test is for the Tab bit and also accepts
            // policies that allow more.
            QVERIFY(b->focusPolicy() & Qt::TabFocus);
        }
        // Tab order: the table, then the row buttons as they read.
        QWidget *next = table->nextInFocusChain();
        QList<QPushButton *> reached;
        // The focus chain is a ring that also holds widgets other than these buttons, so only the
        // three are collected, in the order met. The limit of 64 steps ends the walk if one of
        // them can't be reached.
        for (int step = 0; step < 64 && reached.size() < 3; ++step, next = next->nextInFocusChain())
            if (auto *b = qobject_cast<QPushButton *>(next); b && buttons.mid(0, 3).contains(b))
                reached << b;
        QCOMPARE(reached, buttons.mid(0, 3));

        // And the add button does what it says, with a click where it is shown.
        const int rows = table->rowCount();
        // A real click at the button's place, so a widget lying over it would make the row count
        // fail.
        QTest::mouseClick(add, Qt::LeftButton);
        QCOMPARE(table->rowCount(), rows + 1);
    }
};

// QTEST_MAIN creates a full QApplication, which the widgets and the clipboard need.
QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
