#include "tray/settings_dialog.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "tray/balloon_text.h"
#include "tray/platform/clipboard.h"
#include "tray/message_box.h"
#include "tray/platform/texts.h"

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

SettingsDialog::SettingsDialog(const Settings &settings, const QIcon &icon, Saver save, QWidget *parent)
    : QDialog(parent)
    , settings_(settings)
    , save_(std::move(save))
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" 設定"));
    setWindowIcon(icon);
    setMinimumWidth(560);
    setModal(true);

    auto *layout = new QVBoxLayout(this);

    // Object names let scripts and tests find the controls without reaching into the class.
    enabled_box_ = new QCheckBox(QStringLiteral("有効（OSCで受けたらコピーする）"), this);
    enabled_box_->setObjectName(QStringLiteral("enabled"));
    chatbox_box_ = new QCheckBox(QStringLiteral("コピー時にチャットボックスへメッセージ"), this);
    chatbox_box_->setObjectName(QStringLiteral("send_chatbox"));
    run_at_login_box_ = new QCheckBox(platform::run_at_login_label(), this);
    run_at_login_box_->setObjectName(QStringLiteral("run_at_login"));
    enabled_box_->setChecked(settings_.enabled);
    chatbox_box_->setChecked(settings_.send_chatbox);
    run_at_login_box_->setChecked(settings_.run_at_login);
    layout->addWidget(enabled_box_);
    layout->addWidget(chatbox_box_);
    layout->addWidget(run_at_login_box_);

    auto *group = new QGroupBox(QStringLiteral("テキスト設定（パラメータ名 ↔ テキスト）"), this);
    auto *group_layout = new QVBoxLayout(group);

    table_ = new QTableWidget(0, 2, group);
    table_->setObjectName(QStringLiteral("links"));
    table_->setHorizontalHeaderLabels({QStringLiteral("パラメータ名"), QStringLiteral("テキスト")});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    group_layout->addWidget(table_);

    auto *row_buttons = new QHBoxLayout;
    auto *add_button = new QPushButton(QStringLiteral("＋ 追加"), group);
    auto *delete_button = new QPushButton(QStringLiteral("－ 削除"), group);
    auto *test_button = new QPushButton(QStringLiteral("テスト（選択行をコピー）"), group);
    add_button->setObjectName(QStringLiteral("add"));
    delete_button->setObjectName(QStringLiteral("delete"));
    test_button->setObjectName(QStringLiteral("test"));
    row_buttons->addWidget(add_button);
    row_buttons->addWidget(delete_button);
    row_buttons->addStretch(1);
    row_buttons->addWidget(test_button);
    group_layout->addLayout(row_buttons);
    layout->addWidget(group);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("保存"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("キャンセル"));
    layout->addWidget(buttons);

    connect(add_button, &QPushButton::clicked, this, &SettingsDialog::add_row);
    connect(delete_button, &QPushButton::clicked, this, &SettingsDialog::delete_row);
    connect(test_button, &QPushButton::clicked, this, &SettingsDialog::test_copy);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::save_settings);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

    // Shown as stored: trimming happens only when saving.
    for (const Link &link : settings_.links)
        append_row(link.param, link.text);
}

void SettingsDialog::append_row(const QString &param, const QString &text)
{
    const int row = table_->rowCount();
    table_->insertRow(row);
    // setItem takes ownership of each item.
    table_->setItem(row, PARAM_COLUMN, std::make_unique<QTableWidgetItem>(param).release());
    table_->setItem(row, TEXT_COLUMN, std::make_unique<QTableWidgetItem>(text).release());
}

void SettingsDialog::add_row()
{
    append_row({}, {});
    table_->scrollToBottom();
}

void SettingsDialog::delete_row()
{
    std::set<int> rows;
    for (const QModelIndex &index : table_->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    // From the bottom up, so the numbers still to remove stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        table_->removeRow(*it);
}

void SettingsDialog::test_copy()
{
    const QString title = QStringLiteral("テスト");
    commit_open_editor();
    const QModelIndexList selected = table_->selectionModel()->selectedIndexes();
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
    QString error;
    if (!clipboard_copier()(text, &error)) {
        log_error(QStringLiteral("Copy failed"), error);
        show_message_box(this, MessageKind::Warning, title, QStringLiteral("クリップボードへコピーできませんでした。"));
        return;
    }
    // The box shows what the balloon would: laid out whole, a long text would freeze the dialog.
    show_message_box(this, MessageKind::Information, title,
                     QStringLiteral("クリップボードへコピーしました:\n") + balloon_preview(text));
}

void SettingsDialog::save_settings()
{
    commit_open_editor();
    Settings next = settings_;
    next.links.clear();
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QString param = trim_text(cell_text(row, PARAM_COLUMN));
        const QString text = trim_text(cell_text(row, TEXT_COLUMN));
        if (!param.isEmpty() && !text.isEmpty())
            next.links.append({param, text});
    }
    next.enabled = enabled_box_->isChecked();
    next.send_chatbox = chatbox_box_->isChecked();
    next.run_at_login = run_at_login_box_->isChecked();

    QString error;
    if (!save_ || !save_(next, &error)) {
        // Accepting now would let the tray reload the old file and lose the
        // edits; stay open so the user can retry or cancel.
        log_error(QStringLiteral("Failed to save settings"), error);
        show_message_box(this, MessageKind::Warning, QStringLiteral("保存"),
                         QStringLiteral("設定を保存できませんでした。\n") + error);
        return;
    }
    saved_ = std::move(next);
    accept();
}

void SettingsDialog::commit_open_editor()
{
    // Only an editor lives on a cell of this table, and only on the current one.
    const QModelIndex current = table_->currentIndex();
    if (QWidget *editor = current.isValid() ? table_->indexWidget(current) : nullptr)
        emit table_->itemDelegateForIndex(current)->commitData(editor);
}

QString SettingsDialog::cell_text(int row, int column) const
{
    const QTableWidgetItem *item = table_->item(row, column);
    return item ? item->text() : QString();
}

} // namespace tessarune
