#pragma once
// The settings dialog: the three switches and the table of links. It edits a
// private copy of the record and writes the file itself on "保存"; the tray
// reloads from the file afterwards.

#include "config/config_store.h"

#include <QDialog>

class QCheckBox;
class QIcon;
class QPushButton;
class QTableWidget;

namespace tessarune {

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(const Config &record, const QIcon &icon, QWidget *parent = nullptr);

    // The dialog's own deep copy; the tray's record is never touched from here.
    Config config;

    QCheckBox *chk_enabled = nullptr;
    QCheckBox *chk_chat = nullptr;
    QCheckBox *chk_autorun = nullptr;
    QTableWidget *table = nullptr;
    QPushButton *btn_add = nullptr;
    QPushButton *btn_del = nullptr;
    QPushButton *btn_test = nullptr;

public slots:
    // Adds a row at the end holding the two texts as given (no trimming).
    void append_row(const QString &param, const QString &text);
    // "＋ 追加": an empty row at the end.
    void add_row();
    // "－ 削除": removes every row that has a selected cell.
    void delete_row();
    // "テスト（選択行をコピー）": copies the text of the first selected row as typed.
    void test_copy();
    // "保存": writes the dialog's state into config and the file, then accepts.
    // When the file cannot be written the dialog warns and stays open.
    void save_settings();

private:
    // Hands a cell editor that is still open to the table, so that what the
    // user has just typed counts even when Enter reached "保存" first.
    void commit_open_editor();
    QString cell_text(int row, int column) const;
};

} // namespace tessarune
