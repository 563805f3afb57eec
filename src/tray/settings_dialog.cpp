/*
 * Runs a modal dialog that edits a copy of the settings: three switches and a table of param/text
 * links. The constructor fills the controls from settings_, and save_settings reads them back into
 * a new Settings, which closes the dialog only once the save_ callback has accepted it. Learning
 * is a round trip: start_learning remembers the target row and emits learning_requested, and
 * param_learned or learning_timed_out, called from outside, ends it. Names from the avatar's list
 * and names learned so far are merged into suggestions_, which the param column's delegate reads.
 * The avatar's list also decides which rows carry a warning mark. Code that reads the table on a
 * button press calls commit_open_editor first, so half-typed text counts.
 */
#include "tray/settings_dialog.h"

#include "base/log.h"
#include "base/text.h"
#include "tray/balloon_text.h"
#include "tray/texts.h"

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

namespace tessarune {

namespace {

constexpr int PARAM_COLUMN = 0;
constexpr int TEXT_COLUMN = 1;
// Names offered in the param cell's list at most.
constexpr qsizetype MAX_SUGGESTIONS = 1024;

// The param cell's editor: an editable list of the names the dialog knows,
// where typing still accepts any name.
class ParamDelegate final : public QStyledItemDelegate
{
public:
    // Keeps a pointer, not a copy, so an editor opened later offers whatever update_suggestions
    // last stored. The list must therefore outlive the use of the delegate.
    ParamDelegate(const QStringList *suggestions, QObject *parent)
        : QStyledItemDelegate(parent)
        , suggestions_(suggestions)
    {}

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        auto *combo = new QComboBox(parent); // the view owns and deletes its editor
        combo->setObjectName(QStringLiteral("param_editor"));
        combo->setAccessibleName(texts::settings_param_column());
        combo->setEditable(true);
        // Without this, pressing Enter on an unknown name would add it to the combo's own list.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->addItems(*suggestions_);
        // Case counts in a param name, and what is typed is never completed
        // behind the user's back.
        combo->completer()->setCaseSensitivity(Qt::CaseSensitive);
        combo->completer()->setCompletionMode(QCompleter::PopupCompletion);
        return combo;
    }
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *combo = static_cast<QComboBox *>(editor);
        combo->setEditText(index.data(Qt::EditRole).toString());
        // As in the text column's line edit: a key typed on the cell replaces
        // what it holds instead of adding to its end.
        combo->lineEdit()->selectAll();
    }
    // Takes the edit text rather than the chosen list entry, so a name that is not in the list is
    // stored as typed. The change raises itemChanged, which refreshes the missing marks.
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        model->setData(index, static_cast<QComboBox *>(editor)->currentText(), Qt::EditRole);
    }

private:
    const QStringList *suggestions_;
};

} // namespace

// settings_ stays as it was passed in for the dialog's whole life: save_settings starts from it,
// so fields without a control here come through a save unchanged.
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
    table_->setAccessibleName(texts::settings_links_group());
    // The view does not take ownership of a delegate, hence the table as its parent. It gets the
    // address of the member, so update_suggestions must assign to suggestions_ in place.
    table_->setItemDelegateForColumn(PARAM_COLUMN, new ParamDelegate(&suggestions_, table_));
    group_layout->addWidget(table_);

    auto *row_buttons = new QHBoxLayout;
    auto *add_button = new QPushButton(texts::settings_add_row(), group);
    auto *delete_button = new QPushButton(texts::settings_delete_rows(), group);
    auto *test_button = new QPushButton(texts::settings_test_copy(), group);
    add_button->setObjectName(QStringLiteral("add"));
    delete_button->setObjectName(QStringLiteral("delete"));
    test_button->setObjectName(QStringLiteral("test"));
    learn_button_ = new QPushButton(texts::settings_learn(), group);
    learn_button_->setObjectName(QStringLiteral("learn"));
    row_buttons->addWidget(add_button);
    row_buttons->addWidget(learn_button_);
    row_buttons->addWidget(delete_button);
    row_buttons->addStretch(1);
    row_buttons->addWidget(test_button);
    group_layout->addLayout(row_buttons);
    status_ = new QLabel(group);
    status_->setObjectName(QStringLiteral("status"));
    status_->setAccessibleName(texts::settings_status_name());
    status_->setTextFormat(Qt::PlainText); // it shows a name from the network
    group_layout->addWidget(status_);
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
    connect(learn_button_, &QPushButton::clicked, this, &SettingsDialog::start_learning);
    // Also raised by the icon, tooltip and description that mark_missing_params sets, which is why
    // that method guards against re-entry. A change in the text column cannot alter a mark.
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (item->column() == PARAM_COLUMN)
            mark_missing_params();
    });
    // Every button is named by its label for screen readers.
    for (QPushButton *button : findChildren<QPushButton *>())
        button->setAccessibleName(button->text());

    // Shown as stored: trimming happens only when saving.
    for (const Link &link : settings_.links)
        append_row(link.param, link.text);
}

// The row count before the insert is the new row's index: with three rows (0 to 2) the new one is
// 3. Both cells get an item, even for empty strings, so later code finds something to mark or
// fill.
void SettingsDialog::append_row(const QString &param, const QString &text)
{
    const int row = table_->rowCount();
    table_->insertRow(row);
    // setItem takes ownership of each item.
    table_->setItem(row, PARAM_COLUMN, std::make_unique<QTableWidgetItem>(param).release());
    table_->setItem(row, TEXT_COLUMN, std::make_unique<QTableWidgetItem>(text).release());
    mark_missing_params();
}

void SettingsDialog::add_row()
{
    append_row({}, {});
    table_->scrollToBottom();
}

void SettingsDialog::delete_row()
{
    // The selection lists cells, not rows: with rows 1 and 3 selected it gives 1, 1, 3, 3, and the
    // set reduces that to 1, 3. Row 3 then goes first; removing row 1 first would have turned row
    // 3 into row 2.
    std::set<int> rows;
    for (const QModelIndex &index : table_->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    // From the bottom up, so the numbers still to remove stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        table_->removeRow(*it);
}

// Tries the first selected row without saving anything. A text of spaces alone is not empty here
// and is copied, although save_settings would drop such a row.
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
    QString error;
    // The detailed error goes to the log, while the user sees a general message.
    if (!services_.copy_text(text, &error)) {
        log_error(QStringLiteral("Copy failed"), error);
        services_.show_message(this, MessageKind::Warning, title, texts::test_copy_failed());
        return;
    }
    // The box shows what the balloon would: laid out whole, a long text would freeze the dialog.
    services_.show_message(this, MessageKind::Information, title, texts::test_copy_done(balloon_preview(text)));
}

void SettingsDialog::save_settings()
{
    commit_open_editor();
    // Starts from the original settings and rebuilds the links from the table, so deleted rows
    // vanish and the table's order is kept.
    Settings next = settings_;
    next.links.clear();
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QString param = trim_text(cell_text(row, PARAM_COLUMN));
        const QString text = trim_text(cell_text(row, TEXT_COLUMN));
        // A row needs both parts after trimming: " Hat " with " hello " is saved as "Hat" and
        // "hello", while "Hat" with only spaces is left out without a message.
        if (!param.isEmpty() && !text.isEmpty())
            next.links.append({param, text});
    }
    next.enabled = enabled_box_->isChecked();
    next.send_chatbox = chatbox_box_->isChecked();
    next.run_at_login = run_at_login_box_->isChecked();

    QString error;
    // A dialog built without a saver takes the failure path too, with an empty error.
    if (!save_ || !save_(next, &error)) {
        // Accepting now would let the tray reload the old file and lose the
        // edits; stay open so the user can retry or cancel.
        log_error(QStringLiteral("Failed to save settings"), error);
        services_.show_message(this, MessageKind::Warning, texts::save_failed_title(), texts::save_failed(error));
        return;
    }
    // Set before accept(), whose signals may run handlers that want the saved settings.
    saved_ = std::move(next);
    accept();
}

void SettingsDialog::start_learning()
{
    commit_open_editor();
    const QModelIndexList selected = table_->selectionModel()->selectedIndexes();
    learn_to_new_row_ = selected.isEmpty();
    // A persistent index follows its row when rows above it are added or deleted, and turns
    // invalid when the row itself goes. Only its row is used later, so it does not matter which
    // column was selected.
    learn_target_ = selected.isEmpty() ? QPersistentModelIndex() : QPersistentModelIndex(selected.first());
    // The state is complete before the signal goes out: a slot may answer at once through
    // param_learned, which ignores names while learning_ is false.
    learning_ = true;
    learn_button_->setEnabled(false);
    show_status({});
    emit learning_requested();
}

void SettingsDialog::param_learned(const QString &param)
{
    // A name that arrives after the timeout, or without a request, must not change the table.
    if (!learning_)
        return;
    learning_ = false;
    learn_button_->setEnabled(true);
    // A row deleted meanwhile gets a new row instead.
    int row = learn_target_.isValid() ? learn_target_.row() : -1;
    if (learn_to_new_row_ || row < 0) {
        append_row(param, {});
        row = table_->rowCount() - 1;
        table_->scrollToBottom();
    } else if (QTableWidgetItem *item = table_->item(row, PARAM_COLUMN)) {
        item->setText(param);
    } else {
        table_->setItem(row, PARAM_COLUMN, std::make_unique<QTableWidgetItem>(param).release());
    }
    // Moves on to the text cell, the part the user still has to fill in.
    table_->setCurrentCell(row, TEXT_COLUMN);
    show_status(texts::learn_received(param));
    add_suggestion(param);
}

void SettingsDialog::learning_timed_out()
{
    if (!learning_)
        return;
    learning_ = false;
    learn_button_->setEnabled(true);
    show_status(texts::learn_timed_out());
}

void SettingsDialog::show_status(const QString &text)
{
    status_->setText(text);
    // The label's name says what it is ("状態"); a screen reader reads what it says from here.
    status_->setAccessibleDescription(text);
}

void SettingsDialog::add_suggestion(const QString &param)
{
    // seen_ is kept sorted and free of duplicates, as this search and the set_union in
    // update_suggestions require. Once it holds MAX_SUGGESTIONS names, new ones are ignored until
    // avatar_changed empties it.
    const auto at = std::lower_bound(seen_.begin(), seen_.end(), param);
    if ((at != seen_.end() && *at == param) || seen_.size() >= MAX_SUGGESTIONS)
        return;
    seen_.insert(at, param);
    update_suggestions();
}

// No value means the avatar's params are unknown, and then nothing is marked. An empty list is a
// known answer, and marks every row that has a param.
void SettingsDialog::set_avatar_params(const std::optional<QStringList> &params)
{
    avatar_params_ = params;
    update_suggestions();
    mark_missing_params();
}

void SettingsDialog::avatar_changed()
{
    // Cleared first, because set_avatar_params rebuilds the suggestions from seen_.
    seen_.clear();
    set_avatar_params(std::nullopt);
}

void SettingsDialog::update_suggestions()
{
    QStringList tree = avatar_params_.value_or(QStringList());
    std::sort(tree.begin(), tree.end());
    QStringList merged;
    merged.reserve(tree.size() + seen_.size());
    std::set_union(tree.begin(), tree.end(), seen_.begin(), seen_.end(), std::back_inserter(merged));
    // set_union keeps duplicates found within one input: a tree of A, A, B and seen names A, C
    // give A, A, B, C, which becomes A, B, C here. The cut below then keeps the first names in
    // sort order.
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    if (merged.size() > MAX_SUGGESTIONS)
        merged.resize(MAX_SUGGESTIONS);
    suggestions_ = std::move(merged);
}

// Recomputes every row, so it also takes away marks that no longer apply.
void SettingsDialog::mark_missing_params()
{
    if (marking_)
        return; // the marks below change items too
    marking_ = true;
    const QIcon mark = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (int row = 0; row < table_->rowCount(); ++row) {
        QTableWidgetItem *item = table_->item(row, PARAM_COLUMN);
        if (!item)
            continue;
        // Trimmed as save_settings does, so the name checked is the one that would be saved.
        const QString param = trim_text(item->text());
        const bool missing = avatar_params_ && !param.isEmpty() && !avatar_params_->contains(param);
        item->setIcon(missing ? mark : QIcon());
        item->setToolTip(missing ? texts::param_not_on_avatar() : QString());
        item->setData(Qt::AccessibleDescriptionRole, missing ? QVariant(texts::param_not_on_avatar()) : QVariant());
    }
    marking_ = false;
}

// Text in an open cell editor reaches the table only when committed. This asks the cell's own
// delegate to do so, and does nothing when there is no current cell or no editor on it.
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
    // A cell without an item reads as empty.
    return item ? item->text() : QString();
}

} // namespace tessarune
