/*
 * Supplies the wording the tray program shows: menu entries, balloons, the settings dialog's
 * labels and the start-up and lock messages. The functions keep no state and depend on no call
 * order; each builds its QString when called, and the caller decides where it appears. Most return
 * a fixed Japanese literal, while the rest insert a number, name, path or reason. Two choose their
 * wording by platform::desktop_family(), so the same call can read differently on Windows and on
 * an XDG desktop.
 */
#include "tray/texts.h"

#include "base/paths.h"
#include "tray/platform/desktop.h"

namespace tessarune::texts {

QString menu_enabled()
{
    return QStringLiteral("有効");
}

QString menu_settings()
{
    return QStringLiteral("設定...");
}

QString menu_restart_osc()
{
    return QStringLiteral("OSCを再起動");
}

QString menu_open_folder()
{
    return QStringLiteral("ログ/設定フォルダを開く");
}

QString menu_quit()
{
    return QStringLiteral("終了");
}

// Both ends of the range are shown as given, so the caller passes them already counted the way the
// user should read them.
QString menu_more_entries(std::size_t first, std::size_t last)
{
    // A range of one entry shows a single number: 21 and 21 give "その他 21", while 21 and 40 give
    // "その他 21–40".
    if (first == last)
        return QStringLiteral("その他 %1").arg(first);
    return QStringLiteral("その他 %1\u2013%2").arg(first).arg(last);
}

QString balloon_running()
{
    return QStringLiteral("タスクトレーで動作中。設定からテキストを登録/編集できます。");
}

QString balloon_config_set_aside(const QString &file_name)
{
    // Appended rather than put in with arg(), so a percent sign in the file name is never taken
    // for a placeholder.
    return QStringLiteral("設定ファイルを読み込めなかったため退避しました: ") + file_name;
}

QString balloon_port_taken(int port)
{
    // Plain %1 formats the number without digit grouping, so 9000 stays "9000" in any locale.
    return QStringLiteral("ポート %1 は使用中のため OSCQuery で接続します。").arg(port);
}

QString balloon_enabled()
{
    return QStringLiteral("有効化しました");
}

QString balloon_disabled()
{
    return QStringLiteral("無効化しました");
}

QString balloon_osc_restarted()
{
    return QStringLiteral("OSCを再起動しました。");
}

QString balloon_copied(const QString &preview)
{
    return QStringLiteral("コピーしました:\n") + preview;
}

QString balloon_settings_saved()
{
    return QStringLiteral("設定を保存しました。");
}

QString balloon_already_running()
{
    return QStringLiteral("Tessarune は既に起動しています。");
}

QString settings_title()
{
    return QString::fromUtf8(APP_NAME) + QStringLiteral(" 設定");
}

QString settings_enabled()
{
    return QStringLiteral("有効（OSCで受けたらコピーする）");
}

QString settings_send_chatbox()
{
    return QStringLiteral("コピー時にチャットボックスへメッセージ");
}

QString settings_run_at_login()
{
    // There is no default case, so a compiler can warn when a desktop family is added; until it
    // gets a case, it falls through to the general wording below.
    switch (platform::desktop_family()) {
    case platform::DesktopFamily::Windows: return QStringLiteral("Windowsログオン時に自動起動");
    case platform::DesktopFamily::Xdg: break;
    }
    return QStringLiteral("ログイン時に自動起動");
}

QString settings_links_group()
{
    return QStringLiteral("テキスト設定（パラメータ名 ↔ テキスト）");
}

QString settings_param_column()
{
    return QStringLiteral("パラメータ名");
}

QString settings_text_column()
{
    return QStringLiteral("テキスト");
}

QString settings_add_row()
{
    return QStringLiteral("＋ 追加");
}

QString settings_delete_rows()
{
    return QStringLiteral("－ 削除");
}

QString settings_test_copy()
{
    return QStringLiteral("テスト（選択行をコピー）");
}

// save_failed_title() returns this text as well, so rewording the button also retitles the failure
// box.
QString settings_save()
{
    return QStringLiteral("保存");
}

QString settings_cancel()
{
    return QStringLiteral("キャンセル");
}

QString settings_learn()
{
    return QStringLiteral("VRで押して登録");
}

QString settings_status_name()
{
    return QStringLiteral("状態");
}

QString learn_received(const QString &param)
{
    return QStringLiteral("%1 を受信しました").arg(param);
}

QString learn_timed_out()
{
    // The 30 is fixed text, not computed from a timer; it has to be changed by hand if the
    // learning time changes.
    return QStringLiteral("30 秒以内に受信しませんでした");
}

QString param_not_on_avatar()
{
    return QStringLiteral("このアバターにはありません");
}

QString test_copy_title()
{
    return QStringLiteral("テスト");
}

QString test_copy_no_selection()
{
    return QStringLiteral("行を選択してください。");
}

QString test_copy_empty_text()
{
    return QStringLiteral("テキストが空です。");
}

QString test_copy_done(const QString &preview)
{
    return QStringLiteral("クリップボードへコピーしました:\n") + preview;
}

QString test_copy_failed()
{
    return QStringLiteral("クリップボードへコピーできませんでした。");
}

QString save_failed_title()
{
    // Named after the button that was pressed.
    return settings_save();
}

QString save_failed(const QString &reason)
{
    return QStringLiteral("設定を保存できませんでした。\n") + reason;
}

QString no_desktop_message()
{
    switch (platform::desktop_family()) {
    case platform::DesktopFamily::Windows:
        // Every interactive Windows session has a desktop; kept for the shared start-up code.
        return QStringLiteral("Tessarune needs a desktop session with a notification area / "
                              "Tessarune は通知領域のあるデスクトップで起動してください");
    case platform::DesktopFamily::Xdg: break;
    }
    // Given in English and Japanese, as is the Windows wording above.
    return QStringLiteral("Tessarune needs a graphical desktop session with a system tray "
                          "(no display answers at DISPLAY or WAYLAND_DISPLAY) / "
                          "Tessarune はシステムトレイのあるデスクトップセッションで起動してください");
}

QString autostart_comment_ja()
{
    return QStringLiteral("アバターのパラメータでリンクをコピー");
}

QString lock_box_title()
{
    return QStringLiteral("Tessarune");
}

QString lock_is_a_folder(const QString &path)
{
    return QStringLiteral("Tessarune を起動できません。\n\n"
                          "ロックファイルの場所にフォルダーがあります:\n%1\n\n"
                          "このフォルダーを削除するか別の場所へ移してから、もう一度起動してください。")
        .arg(path);
}

QString lock_cannot_be_removed(const QString &path, const QString &reason)
{
    // Both values go in with one arg() call, which replaces the placeholders in a single pass.
    // With chained calls, a path containing "%2" would have the reason inserted into it.
    return QStringLiteral("Tessarune を起動できません。\n\n"
                          "前回の起動で残ったロックファイルを削除できません:\n%1\n(%2)\n\n"
                          "このファイルを削除してから、もう一度起動してください。")
        .arg(path, reason);
}

QString lock_holder_silent(const QString &path)
{
    return QStringLiteral("Tessarune は既に起動していますが、応答がありません。\n\n"
                          "ロックファイル: %1\n\n"
                          "応答しない Tessarune を終了してから、もう一度起動してください。")
        .arg(path);
}

} // namespace tessarune::texts
