#include "tray/settings_dialog.h"

#include "base/log.h"
#include "base/text.h"
#include "tray/balloon_text.h"
#include "tray/texts.h"

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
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

SettingsDialog::SettingsDialog(const Settings &settings, const QIcon &icon, Saver save, Services services,
                               QWidget *parent)
    : QDialog(parent)
    , settings_(settings)
    , save_(std::move(save))
    , services_(std::move(services))
{
    setWindowTitle(texts::settings_title());
    setWindowIcon(icon);
    setMinimumWidth(560);
    setModal(true);

    auto *layout = new QVBoxLayout(this);

    // Object names let scripts and tests find the controls without reaching into the class.
    enabled_box_ = new QCheckBox(texts::settings_enabled(), this);
    enabled_box_->setObjectName(QStringLiteral("enabled"));
    chatbox_box_ = new QCheckBox(texts::settings_send_chatbox(), this);
    chatbox_box_->setObjectName(QStringLiteral("send_chatbox"));
    run_at_login_box_ = new QCheckBox(texts::settings_run_at_login(), this);
    run_at_login_box_->setObjectName(QStringLiteral("run_at_login"));
    enabled_box_->setChecked(settings_.enabled);
    chatbox_box_->setChecked(settings_.send_chatbox);
    run_at_login_box_->setChecked(settings_.run_at_login);
    layout->addWidget(enabled_box_);
    layout->addWidget(chatbox_box_);
    layout->addWidget(run_at_login_box_);

    auto *group = new QGroupBox(texts::settings_links_group(), this);
    auto *group_layout = new QVBoxLayout(group);

    table_ = new QTableWidget(0, 2, group);
    table_->setObjectName(QStringLiteral("links"));
    table_->setHorizontalHeaderLabels({texts::settings_param_column(), texts::settings_text_column()});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    group_layout->addWidget(table_);

    auto *row_buttons = new QHBoxLayout;
    auto *add_button = new QPushButton(texts::settings_add_row(), group);
    auto *delete_button = new QPushButton(texts::settings_delete_rows(), group);
    auto *test_button = new QPushButton(texts::settings_test_copy(), group);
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
    buttons->button(QDialogButtonBox::Save)->setText(texts::settings_save());
    buttons->button(QDialogButtonBox::Cancel)->setText(texts::settings_cancel());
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
    const QString title = texts::test_copy_title();
    commit_open_editor();
    const QModelIndexList selected = table_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        services_.show_message(this, MessageKind::Information, title, texts::test_copy_no_selection());
        return;
    }
    // Exactly as typed: surrounding spaces are part of what the user is testing.
    const QString text = cell_text(selected.first().row(), TEXT_COLUMN);
    if (text.isEmpty()) {
        services_.show_message(this, MessageKind::Warning, title, texts::test_copy_empty_text());
        return;
    }
    services_.copy_text(text);
    // The box shows what the balloon would: laid out whole, a long text would freeze the dialog.
    services_.show_message(this, MessageKind::Information, title, texts::test_copy_done(balloon_preview(text)));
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
        services_.show_message(this, MessageKind::Warning, texts::save_failed_title(), texts::save_failed(error));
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
