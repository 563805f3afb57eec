// The settings dialog: what it shows, the row buttons, the test button's three
// answers, what "保存" writes, that cancelling writes nothing, and that a save
// that cannot be written keeps the dialog open.

#include "config/config_store.h"
#include "config/log.h"
#include "config/paths.h"
#include "test_support.h"
#include "tray/message_box.h"
#include "tray/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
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

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(tessarune::MessageKind)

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
        texts << (item ? item->text() : QString());
    }
    return texts;
}

// Each row is {param, text}; a null string leaves that cell without an item.
void fill_rows(SettingsDialog &dialog, const QList<QStringList> &rows)
{
    dialog.table->setRowCount(0);
    for (const QStringList &row : rows) {
        dialog.append_row(row.at(0), row.at(1));
        const int r = dialog.table->rowCount() - 1;
        for (int c = 0; c < 2; ++c)
            if (row.at(c).isNull())
                delete dialog.table->takeItem(r, c);
    }
}

QDialogButtonBox *button_box(SettingsDialog &dialog)
{
    return dialog.findChild<QDialogButtonBox *>();
}

QPushButton *save_button(SettingsDialog &dialog)
{
    return button_box(dialog)->button(QDialogButtonBox::Save);
}

QIcon some_icon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    return QIcon(pixmap);
}

// What typing into a cell leaves behind, without the editor.
void set_cell(QTableWidget *table, int row, int col, const QString &text)
{
    if (QTableWidgetItem *item = table->item(row, col))
        item->setText(text);
    else
        table->setItem(row, col, std::make_unique<QTableWidgetItem>(text).release());
}

void select_cell(QTableWidget *table, int row, int col)
{
    table->selectionModel()->select(table->model()->index(row, col), QItemSelectionModel::Select);
}

struct ShownBox
{
    QWidget *parent;
    MessageKind kind;
    QString title;
    QString text;
};

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<TempHome> home_;
    std::vector<ShownBox> boxes_;

private slots:
    void init()
    {
        home_ = std::make_unique<TempHome>();
        set_save_failure_for_testing({});
        boxes_.clear();
        // Every box is answered here; none may wait for a click.
        set_message_box_hook([this](QWidget *parent, MessageKind kind, const QString &title, const QString &text) {
            boxes_.push_back({parent, kind, title, text});
        });
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void cleanup()
    {
        set_message_box_hook({});
        set_save_failure_for_testing({});
        home_.reset();
    }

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
        for (const Config &link : config_links(DEFAULT_CONFIG)) {
            default_params << link_param(link);
            default_texts << link_text(link);
        }
        QTest::newRow("defaults") << DEFAULT_CONFIG.dump() << default_params << default_texts << true << false << true;
        QTest::newRow("switches as stored")
            << J("{'enabled':false,'run_at_login':false,'send_chatbox':true,'links':[]}") << QStringList()
            << QStringList() << false << true << false;
        QTest::newRow("absent keys use the fallbacks")
            << J("{}") << QStringList() << QStringList() << true << false << true;
        QTest::newRow("switches of another type use the fallbacks")
            << J("{'enabled':'no','send_chatbox':1,'run_at_login':null}") << QStringList() << QStringList() << true
            << false << true;
        QTest::newRow("older links keep their text under url")
            << J("{'links':[{'param':'url02','url':'https://old.test/a'},"
                 "{'param':'p','text':'','url':'https://old.test/b'},"
                 "{'param':'q','text':'https://new.test/q','url':'https://old.test/q'},"
                 "{'param':'r','text':null,'url':''}]}")
            << QStringList{"url02", "p", "q", "r"}
            << QStringList{"https://old.test/a", "https://old.test/b", "https://new.test/q", ""} << true << false
            << true;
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
        SettingsDialog dialog(cfg, some_icon());
        QCOMPARE(dialog.config, cfg);
        QCOMPARE(dialog.table->rowCount(), params.size());
        QCOMPARE(column(dialog.table, 0), params);
        QCOMPARE(column(dialog.table, 1), texts);
        QCOMPARE(dialog.chk_enabled->isChecked(), enabled);
        QCOMPARE(dialog.chk_chat->isChecked(), chat);
        QCOMPARE(dialog.chk_autorun->isChecked(), autorun);
        QVERIFY(boxes_.empty());
    }

    void add_row_appends_an_empty_row()
    {
        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        const QStringList params = column(dialog.table, 0);
        dialog.btn_add->click();
        dialog.btn_add->click();
        QCOMPARE(dialog.table->rowCount(), params.size() + 2);
        QCOMPARE(column(dialog.table, 0).mid(0, params.size()), params);
        for (int row : {dialog.table->rowCount() - 2, dialog.table->rowCount() - 1})
            for (int col : {0, 1}) {
                const QTableWidgetItem *item = dialog.table->item(row, col);
                QVERIFY(!item || item->text().isEmpty());
            }
        // The new row takes what is typed into it.
        set_cell(dialog.table, dialog.table->rowCount() - 1, 0, "typed");
        QCOMPARE(column(dialog.table, 0).last(), QStringLiteral("typed"));
    }

    void delete_removes_every_selected_row_data()
    {
        QTest::addColumn<QList<QPoint>>("cells"); // (column, row), in the order selected
        QTest::addColumn<QStringList>("remaining");
        const QStringList all{"url01", "url02", "url03", "playlist01", "playlist02", "image01", "image02", "image03"};

        QTest::newRow("cells in rows 2 and 5")
            << QList<QPoint>{{0, 1}, {1, 4}}
            << QStringList{"url01", "url03", "playlist01", "image01", "image02", "image03"};
        QTest::newRow("rows 5 and 2, selected upwards")
            << QList<QPoint>{{1, 4}, {0, 1}}
            << QStringList{"url01", "url03", "playlist01", "image01", "image02", "image03"};
        QTest::newRow("both cells of one row count once")
            << QList<QPoint>{{0, 3}, {1, 3}, {0, 6}}
            << QStringList{"url01", "url02", "url03", "playlist02", "image01", "image03"};
        QTest::newRow("first and last") << QList<QPoint>{
            {1, 7}, {0, 0}} << QStringList{"url02", "url03", "playlist01", "playlist02", "image01", "image02"};
        QTest::newRow("nothing selected") << QList<QPoint>{} << all;
    }
    void delete_removes_every_selected_row()
    {
        QFETCH(QList<QPoint>, cells);
        QFETCH(QStringList, remaining);
        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        for (const QPoint &cell : cells)
            select_cell(dialog.table, cell.y(), cell.x());
        dialog.btn_del->click();
        QCOMPARE(column(dialog.table, 0), remaining);
        QVERIFY(boxes_.empty());
    }

    void delete_rows_picked_with_the_mouse()
    {
        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QWidget *viewport = dialog.table->viewport();
        const auto centre = [&](int row, int col) {
            return dialog.table->visualRect(dialog.table->model()->index(row, col)).center();
        };
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, centre(1, 1));
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, centre(4, 0));
        // A click selects whole rows.
        QCOMPARE(dialog.table->selectionModel()->selectedRows().size(), 2);
        QTest::mouseClick(dialog.btn_del, Qt::LeftButton);
        QCOMPARE(column(dialog.table, 0),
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
        QTest::newRow("no selection") << -1 << 0 << MessageKind::Information << "行を選択してください。" << before;
        QTest::newRow("plain text") << 0 << 1 << MessageKind::Information
                                    << "クリップボードへコピーしました:\nhttps://a.test/1"
                                    << "https://a.test/1";
        QTest::newRow("param cell selected copies the row's text")
            << 0 << 0 << MessageKind::Information << "クリップボードへコピーしました:\nhttps://a.test/1"
            << "https://a.test/1";
        QTest::newRow("empty text cell") << 1 << 1 << MessageKind::Warning << "テキストが空です。" << before;
        QTest::newRow("text cell without item") << 4 << 0 << MessageKind::Warning << "テキストが空です。" << before;
        QTest::newRow("surrounding spaces copied as typed")
            << 2 << 1 << MessageKind::Information << "クリップボードへコピーしました:\n  https://c.test/x\u3000 "
            << "  https://c.test/x\u3000 ";
        QTest::newRow("spaces only are not empty")
            << 3 << 1 << MessageKind::Information << "クリップボードへコピーしました:\n   "
            << "   ";
        // A message box is laid out to fit its whole text: a megabyte would freeze the dialog.
        QTest::newRow("long text shown cut, copied whole") << 5 << 1 << MessageKind::Information
                                                           << QStringLiteral("クリップボードへコピーしました:\n")
                                                                  + QString(120, QLatin1Char('x')) + QStringLiteral("…")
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
        SettingsDialog dialog(parse(J("{}")), some_icon());
        fill_rows(dialog, {{"a", "https://a.test/1"},
                           {"b", ""},
                           {"c", "  https://c.test/x\u3000 "},
                           {"d", "   "},
                           {"e", QString()},
                           {"f", QString(1'000'000, QLatin1Char('x'))}});
        if (row >= 0)
            select_cell(dialog.table, row, col);
        dialog.btn_test->click();

        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].parent, &dialog);
        QCOMPARE(boxes_[0].kind, kind);
        QCOMPARE(boxes_[0].title, QStringLiteral("テスト"));
        QCOMPARE(boxes_[0].text, message);
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        // A test copy is no save: the dialog stays open, nothing is written or logged.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!QFileInfo::exists(config_file()));
        shutdown_logging();
        QCOMPARE(read_file(log_file()).count('\n'), 1); // "App started" only
    }

    void typed_text_is_what_counts()
    {
        SettingsDialog dialog(parse(J("{'links':[]}")), some_icon());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.btn_add->click();
        const int row = dialog.table->rowCount() - 1;

        dialog.table->setCurrentCell(row, 0);
        dialog.table->editItem(dialog.table->item(row, 0));
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QTest::keyClicks(editor, "url09");
        QTest::keyClick(editor, Qt::Key_Tab); // on to the text cell, still editing
        editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(editor);
        QTest::keyClicks(editor, "  https://typed.test/9 ");

        // The test button takes the text being typed, spaces and all, even
        // while the editor is still open.
        dialog.btn_test->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("  https://typed.test/9 "));
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].kind, MessageKind::Information);

        // "保存" while the cell is still being edited keeps what was typed last.
        QTest::keyClicks(editor, "x");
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
        QTest::newRow("keys keep their places, unknown keys stay, absent ones appended")
            << J("{'vrc_in_ip':'127.0.0.1','links':[{'param':'old','url':'https://old.test','extra':1}],"
                 "'custom':{'k':[1,2]},'run_at_login':true,'vrc_out_port':9001,'enabled':false}")
            << QList<QStringList>{{"url02", "https://x.test/2"}} << true << true << false
            << J("{'vrc_in_ip':'127.0.0.1','links':[{'param':'url02','text':'https://x.test/2'}],"
                 "'custom':{'k':[1,2]},'run_at_login':false,'vrc_out_port':9001,'enabled':true,"
                 "'send_chatbox':true}");
        QTest::newRow("every row deleted")
            << DEFAULT_CONFIG.dump() << QList<QStringList>{} << false << false << false
            << J("{'enabled':false,'run_at_login':false,'send_chatbox':false,'links':[],"
                 "'vrc_in_ip':'127.0.0.1','vrc_in_port':9000,'vrc_out_ip':'127.0.0.1','vrc_out_port':9001}");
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
        SettingsDialog dialog(given, some_icon());
        dialog.show();
        fill_rows(dialog, rows);
        dialog.chk_enabled->setChecked(enabled);
        dialog.chk_chat->setChecked(chat);
        dialog.chk_autorun->setChecked(autorun);
        QTest::mouseClick(save_button(dialog), Qt::LeftButton);

        const Config want = parse(expected);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QVERIFY(boxes_.empty());
        QCOMPARE(QString::fromStdString(dialog.config.dump()), QString::fromStdString(want.dump()));
        const Config saved = stored_file();
        QCOMPARE(keys_of(saved), keys_of(want));
        QCOMPARE(QString::fromStdString(saved.dump()), QString::fromStdString(want.dump()));
        QCOMPARE(read_file(config_file()), QByteArray::fromStdString(serialize_config(want)));
    }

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
        QVERIFY(write_file(config_file(), stored));

        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.chk_enabled->setChecked(false);
        dialog.chk_chat->setChecked(true);
        select_cell(dialog.table, 0, 0);
        dialog.btn_del->click();
        dialog.btn_add->click();
        set_cell(dialog.table, dialog.table->rowCount() - 1, 0, "new");
        set_cell(dialog.table, dialog.table->rowCount() - 1, 1, "https://new.test");

        if (how == "cancel")
            QTest::mouseClick(button_box(dialog)->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();

        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(read_file(config_file()), stored);
        QCOMPARE(dialog.config, DEFAULT_CONFIG);
        QVERIFY(boxes_.empty());
    }

    void save_failure_keeps_the_dialog_open()
    {
        setup_logging();
        const QByteArray stored = QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG));
        QVERIFY(write_file(config_file(), stored));
        set_save_failure_for_testing(QStringLiteral("No space left on device"));

        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        dialog.chk_enabled->setChecked(false);
        QPushButton *save = save_button(dialog);

        // Driven through the real modal run: the first "保存" fails, the retry succeeds.
        int failed_result = -1;
        bool visible_after_failure = false;
        QTimer::singleShot(0, &dialog, [&] {
            QTest::mouseClick(save, Qt::LeftButton);
            failed_result = dialog.result();
            visible_after_failure = dialog.isVisible();
            set_save_failure_for_testing({});
            QTimer::singleShot(0, &dialog, [&] { QTest::mouseClick(save, Qt::LeftButton); });
        });
        QTimer::singleShot(10000, &dialog, &QDialog::reject); // never hang the run
        const int outcome = dialog.exec();

        QCOMPARE(failed_result, int(QDialog::Rejected));
        QVERIFY(visible_after_failure);
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].parent, &dialog);
        QCOMPARE(boxes_[0].kind, MessageKind::Warning);
        QCOMPARE(boxes_[0].title, QStringLiteral("保存"));
        QCOMPARE(boxes_[0].text, QStringLiteral("設定を保存できませんでした。\nNo space left on device"));

        QCOMPARE(outcome, int(QDialog::Accepted));
        QCOMPARE(stored_file()["enabled"], Config(false));
        shutdown_logging();
        const QByteArray log = read_file(log_file());
        QVERIFY2(log.contains(" ERROR Failed to save settings\r\nNo space left on device\r\n"), log.constData());
        QCOMPARE(log.count(" ERROR "), 1);
    }

    void save_failure_leaves_the_file()
    {
        const QByteArray stored = QByteArray::fromStdString(serialize_config(DEFAULT_CONFIG));
        QVERIFY(write_file(config_file(), stored));
        set_save_failure_for_testing(QStringLiteral("Access is denied"));
        SettingsDialog dialog(DEFAULT_CONFIG, some_icon());
        dialog.show();
        dialog.btn_del->click();
        select_cell(dialog.table, 0, 0);
        dialog.btn_del->click();
        dialog.save_settings();
        dialog.save_settings(); // each attempt answers for itself
        QCOMPARE(read_file(config_file()), stored);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(boxes_.size(), std::size_t{2});
        QCOMPARE(boxes_[1].text, QStringLiteral("設定を保存できませんでした。\nAccess is denied"));
        // The edits survive the failure, ready for the retry.
        QCOMPARE(dialog.table->rowCount(), 7);
    }

    void widgets_and_window()
    {
        const QIcon icon = some_icon();
        SettingsDialog dialog(DEFAULT_CONFIG, icon);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Tessarune 設定"));
        QVERIFY(!dialog.windowIcon().isNull());
        QCOMPARE(dialog.windowIcon().cacheKey(), icon.cacheKey());
        QCOMPARE(dialog.minimumWidth(), 560);
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.parentWidget(), nullptr);

        QCOMPARE(dialog.chk_enabled->text(), QStringLiteral("有効（OSCで受けたらコピーする）"));
        QCOMPARE(dialog.chk_chat->text(), QStringLiteral("コピー時にチャットボックスへメッセージ"));
#ifdef Q_OS_WIN
        QCOMPARE(dialog.chk_autorun->text(), QStringLiteral("Windowsログオン時に自動起動"));
#else
        QCOMPARE(dialog.chk_autorun->text(), QStringLiteral("ログイン時に自動起動"));
#endif
        QCOMPARE(dialog.btn_add->text(), QStringLiteral("＋ 追加"));
        QCOMPARE(dialog.btn_del->text(), QStringLiteral("－ 削除"));
        QCOMPARE(dialog.btn_test->text(), QStringLiteral("テスト（選択行をコピー）"));

        QTableWidget *table = dialog.table;
        QCOMPARE(table->columnCount(), 2);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("パラメータ名"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("テキスト"));
        QVERIFY(table->horizontalHeader()->stretchLastSection());
        QVERIFY(table->verticalHeader()->isHidden());
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);

        QDialogButtonBox *box = button_box(dialog);
        QVERIFY(box);
        QCOMPARE(box->buttons().size(), 2);
        QCOMPARE(box->button(QDialogButtonBox::Save)->text(), QStringLiteral("保存"));
        QCOMPARE(box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));

        // Top to bottom: the three switches, the group, the buttons.
        QLayout *layout = dialog.layout();
        QVERIFY(layout);
        const QList<QWidget *> top{dialog.chk_enabled, dialog.chk_chat, dialog.chk_autorun,
                                   dialog.findChild<QGroupBox *>(), box};
        QCOMPARE(layout->count(), top.size());
        for (int i = 0; i < top.size(); ++i)
            QCOMPARE(layout->itemAt(i)->widget(), top[i]);

        auto *group = dialog.findChild<QGroupBox *>();
        QCOMPARE(group->title(), QStringLiteral("テキスト設定（パラメータ名 ↔ テキスト）"));
        QLayout *inner = group->layout();
        QCOMPARE(inner->count(), 2);
        QCOMPARE(inner->itemAt(0)->widget(), table);
        QLayout *row = inner->itemAt(1)->layout();
        QVERIFY(row);
        QCOMPARE(row->count(), 4);
        QCOMPARE(row->itemAt(0)->widget(), dialog.btn_add);
        QCOMPARE(row->itemAt(1)->widget(), dialog.btn_del);
        QVERIFY(row->itemAt(2)->spacerItem());
        QCOMPARE(row->itemAt(3)->widget(), dialog.btn_test);

        // Qt owns every widget through the dialog.
        for (QWidget *w : {static_cast<QWidget *>(dialog.chk_enabled), static_cast<QWidget *>(dialog.chk_chat),
                           static_cast<QWidget *>(dialog.chk_autorun), static_cast<QWidget *>(table),
                           static_cast<QWidget *>(dialog.btn_add), static_cast<QWidget *>(dialog.btn_del),
                           static_cast<QWidget *>(dialog.btn_test), static_cast<QWidget *>(box)})
            QVERIFY(dialog.isAncestorOf(w));

        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.width() >= 560);
        // The stretch pushes the test button to the right edge of the group.
        QVERIFY(dialog.btn_add->x() < dialog.btn_del->x());
        QVERIFY(dialog.btn_del->geometry().right() < dialog.btn_test->x());
        QVERIFY(group->width() - dialog.btn_test->geometry().right() < 30);
        QVERIFY(dialog.btn_add->x() < 30);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
