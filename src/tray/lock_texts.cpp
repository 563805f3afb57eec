/*
 * Builds the Japanese title and bodies for a refused start by putting the lock path, and in one
 * case the system's reason, into fixed text.
 */
#include "tray/lock_texts.h"

namespace tessarune::texts {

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
    // Both values go in through one arg call, so a path that itself contains "%2" is shown as it
    // is and not replaced by the reason.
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
