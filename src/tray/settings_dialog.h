#pragma once
// The settings dialog: the three switches and the table of links. It edits a
// copy of the settings; "保存" hands them to the saver it was given and closes
// only when that succeeded.

#include "config/settings.h"
#include "tray/message_box.h"

#include <QDialog>

#include <QPersistentModelIndex>
#include <QStringList>

#include <functional>
#include <optional>

class QCheckBox;
class QIcon;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tessarune {

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // Stores the settings "保存" produced; false with error set when they
    // could not be written.
    using Saver = std::function<bool(const Settings &settings, QString *error)>;

    // What the dialog asks of the desktop: its message boxes, and the copy
    // its test button makes. The tray hands its own (TrayServices).
    struct Services
    {
        MessageBoxShower show_message;
        // False (and why) when the text did not reach the clipboard.
        std::function<bool(const QString &text, QString *error)> copy_text;
    };

    SettingsDialog(const Settings &settings, const QIcon &icon, Saver save, Services services,
                   QWidget *parent = nullptr);

    // The settings that were saved, once "保存" succeeded.
    const std::optional<Settings> &saved_settings() const { return saved_; }

public slots:
    // Adds a row at the end holding the two texts as given (no trimming).
    void append_row(const QString &param, const QString &text);
    // "＋ 追加": an empty row at the end.
    void add_row();
    // "－ 削除": removes every row that has a selected cell.
    void delete_row();
    // "テスト（選択行をコピー）": copies the text of the first selected row as typed.
    void test_copy();
    // "保存": hands the dialog's state to the saver, then accepts. When it
    // cannot be written the dialog warns and stays open.
    void save_settings();

    // "VRで押して登録": asks for the next Bool param pressed in VR
    // (learning_requested); its answer goes to the row selected now, or to a
    // new row when none is.
    void start_learning();
    // The answers: the param learned, or none within the time.
    void param_learned(const QString &param);
    void learning_timed_out();
    // A Bool param seen on the stream: offered in the param cell's list.
    void add_suggestion(const QString &param);
    // The current avatar's Bool params, offered too; a link whose param is
    // not among them is marked. nullopt: no tree is known, nothing marked.
    void set_avatar_params(const std::optional<QStringList> &params);
    // Another avatar: what was read or seen of the last one is no longer offered.
    void avatar_changed();

signals:
    void learning_requested();

private:
    void mark_missing_params();
    void update_suggestions();
    void show_status(const QString &text);

    // Hands a cell editor that is still open to the table, so that what the
    // user has just typed counts even when Enter reached "保存" first.
    void commit_open_editor();
    QString cell_text(int row, int column) const;

    Settings settings_;
    Saver save_;
    Services services_;
    std::optional<Settings> saved_;

    QCheckBox *enabled_box_ = nullptr;
    QCheckBox *chatbox_box_ = nullptr;
    QCheckBox *run_at_login_box_ = nullptr;
    QTableWidget *table_ = nullptr;
    QPushButton *learn_button_ = nullptr;
    QLabel *status_ = nullptr;

    QStringList suggestions_; // sorted, no repeats; read by the param cell's editor
    QStringList seen_;        // sorted, no repeats: seen on the stream since the last avatar change
    std::optional<QStringList> avatar_params_;
    bool learning_ = false;
    bool learn_to_new_row_ = false;
    QPersistentModelIndex learn_target_; // follows its row through insertions and removals
    bool marking_ = false;
};

} // namespace tessarune
