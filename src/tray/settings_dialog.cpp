#include "tray/settings_dialog.h"

#include "config/log.h"
#include "config/paths.h"
#include "config/text.h"
#include "tray/balloon_text.h"
#include "tray/message_box.h"
#include "tray/platform_texts.h"

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>
#include <set>

namespace tessarune {

namespace {

constexpr int PARAM_COLUMN = 0;
constexpr int TEXT_COLUMN = 1;

} // namespace

SettingsDialog::SettingsDialog(const Config &record, const QIcon &icon, QWidget *parent)
    : QDialog(parent)
    , config(record)
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" 設定"));
    setWindowIcon(icon);
    setMinimumWidth(560);
    setModal(true);

    auto *layout = new QVBoxLayout(this);

    chk_enabled = new QCheckBox(QStringLiteral("有効（OSCで受けたらコピーする）"), this);
    chk_chat = new QCheckBox(QStringLiteral("コピー時にチャットボックスへメッセージ"), this);
    chk_autorun = new QCheckBox(platform::run_at_login_label(), this);
    chk_enabled->setChecked(config_enabled(config));
    chk_chat->setChecked(config_send_chatbox(config));
    chk_autorun->setChecked(config_run_at_login(config));
    layout->addWidget(chk_enabled);
    layout->addWidget(chk_chat);
    layout->addWidget(chk_autorun);

    auto *group = new QGroupBox(QStringLiteral("テキスト設定（パラメータ名 ↔ テキスト）"), this);
    auto *group_layout = new QVBoxLayout(group);

    table = new QTableWidget(0, 2, group);
    table->setHorizontalHeaderLabels({QStringLiteral("パラメータ名"), QStringLiteral("テキスト")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    group_layout->addWidget(table);

    auto *row_buttons = new QHBoxLayout;
    btn_add = new QPushButton(QStringLiteral("＋ 追加"), group);
    btn_del = new QPushButton(QStringLiteral("－ 削除"), group);
    btn_test = new QPushButton(QStringLiteral("テスト（選択行をコピー）"), group);
    row_buttons->addWidget(btn_add);
    row_buttons->addWidget(btn_del);
    row_buttons->addStretch(1);
    row_buttons->addWidget(btn_test);
    group_layout->addLayout(row_buttons);
    layout->addWidget(group);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("保存"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("キャンセル"));
    layout->addWidget(buttons);

    connect(btn_add, &QPushButton::clicked, this, &SettingsDialog::add_row);
    connect(btn_del, &QPushButton::clicked, this, &SettingsDialog::delete_row);
    connect(btn_test, &QPushButton::clicked, this, &SettingsDialog::test_copy);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::save_settings);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

    // Shown as stored: trimming happens only when saving.
    for (const Config &link : config_links(config))
        append_row(link_param(link), link_text(link));
}

void SettingsDialog::append_row(const QString &param, const QString &text)
{
    const int row = table->rowCount();
    table->insertRow(row);
    // setItem takes ownership of each item.
    table->setItem(row, PARAM_COLUMN, std::make_unique<QTableWidgetItem>(param).release());
    table->setItem(row, TEXT_COLUMN, std::make_unique<QTableWidgetItem>(text).release());
}

void SettingsDialog::add_row()
{
    append_row({}, {});
    table->scrollToBottom();
}

void SettingsDialog::delete_row()
{
    std::set<int> rows;
    for (const QModelIndex &index : table->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    // From the bottom up, so the numbers still to remove stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        table->removeRow(*it);
}

void SettingsDialog::test_copy()
{
    const QString title = QStringLiteral("テスト");
    commit_open_editor();
    const QModelIndexList selected = table->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        show_message_box(this, MessageKind::Information, title, QStringLiteral("行を選択してください。"));
        return;
    }
    // Exactly as typed: surrounding spaces are part of what the user is testing.
    const QString text = cell_text(selected.first().row(), TEXT_COLUMN);
    if (text.isEmpty()) {
        show_message_box(this, MessageKind::Warning, title, QStringLiteral("テキストが空です。"));
        return;
    }
    QGuiApplication::clipboard()->setText(text);
    // The box shows what the balloon would: laid out whole, a long text would freeze the dialog.
    show_message_box(this, MessageKind::Information, title,
                     QStringLiteral("クリップボードへコピーしました:\n") + balloon_preview(text));
}

void SettingsDialog::save_settings()
{
    commit_open_editor();
    Config links = Config::array();
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString param = trim_text(cell_text(row, PARAM_COLUMN));
        const QString text = trim_text(cell_text(row, TEXT_COLUMN));
        if (param.isEmpty() || text.isEmpty())
            continue;
        Config link = Config::object();
        link["param"] = param.toStdString();
        link["text"] = text.toStdString();
        links.push_back(std::move(link));
    }

    // operator[] keeps a key where it already is and appends a missing one.
    config["enabled"] = chk_enabled->isChecked();
    config["send_chatbox"] = chk_chat->isChecked();
    config["run_at_login"] = chk_autorun->isChecked();
    config["links"] = std::move(links);

    QString error;
    if (!save_config(config, &error)) {
        // Accepting now would let the tray reload the old file and lose the
        // edits; stay open so the user can retry or cancel.
        log_error(QStringLiteral("Failed to save settings"), error);
        show_message_box(this, MessageKind::Warning, QStringLiteral("保存"),
                         QStringLiteral("設定を保存できませんでした。\n") + error);
        return;
    }
    accept();
}

void SettingsDialog::commit_open_editor()
{
    // Only an editor lives on a cell of this table, and only on the current one.
    const QModelIndex current = table->currentIndex();
    if (QWidget *editor = current.isValid() ? table->indexWidget(current) : nullptr)
        emit table->itemDelegateForIndex(current)->commitData(editor);
}

QString SettingsDialog::cell_text(int row, int column) const
{
    const QTableWidgetItem *item = table->item(row, column);
    return item ? item->text() : QString();
}

} // namespace tessarune
