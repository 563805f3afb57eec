// Start at login on Linux and other XDG desktops: a desktop entry in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).

#include "base/atomic_file.h"
#include "base/failure.h"
#include "base/platform/paths_xdg.h"
#include "base/platform/run_at_login.h"
#include "base/platform/run_at_login_xdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tessarune::platform {

QString xdg_autostart_file()
{
    return xdg_config_home() + QLatin1String("/autostart/") + QLatin1String(AUTOSTART_FILE_NAME);
}

// Quotes path as the single argument of an Exec line. A reader undoes the string escapes first and
// the argument quoting second, so a $ is written as two backslashes and a $, and one backslash as
// four. For example, /opt/50% $x becomes "/opt/50%% \\$x", with the quotes included.
QString desktop_exec_quote(const QString &path)
{
    // Inside a quoted argument ", `, $ and \ take a backslash; then the
    // string-level escaping doubles every backslash; % is the field-code escape.
    QString quoted;
    for (const QChar c : path) {
        switch (c.unicode()) {
        case '"': quoted += QLatin1String("\\\\\""); break;
        case '`': quoted += QLatin1String("\\\\`"); break;
        case '$': quoted += QLatin1String("\\\\$"); break;
        case '\\': quoted += QLatin1String("\\\\\\\\"); break;
        case '%': quoted += QLatin1String("%%"); break;
        // Line breaks and tabs need the string-level escape alone, hence a single backslash in the
        // output.
        case '\n': quoted += QLatin1String("\\n"); break;
        case '\t': quoted += QLatin1String("\\t"); break;
        case '\r': quoted += QLatin1String("\\r"); break;
        default: quoted += c;
        }
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Escapes a plain string value, which is decoded once: a backslash becomes two here, not four, and
// quotes, $ and % pass unchanged.
QString desktop_string(const QString &value)
{
    // A line break would end the value early and start a line of its own.
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Builds the whole entry as UTF-8 text, one key per line. The two caller-supplied texts go through
// the escaping functions above, so a line break in either cannot add a key.
QByteArray autostart_entry(const QString &exe_path, const QString &comment_ja)
{
    QString entry = QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Tessarune\n"
                                   "Comment=Copies your links when an avatar parameter fires\n");
    if (!comment_ja.isEmpty())
        entry += QLatin1String("Comment[ja]=") + desktop_string(comment_ja) + QLatin1Char('\n');
    entry += QLatin1String("Icon=") + QLatin1String(APP_ID) + QLatin1Char('\n');
    entry += QStringLiteral("Terminal=false\n"
                            "Categories=Utility;\n"
                            "X-GNOME-Autostart-enabled=true\n"
                            "X-GNOME-Autostart-Delay=5\n"
                            "X-KDE-autostart-after=panel\n"
                            "X-LXQt-Need-Tray=true\n");
    entry += QLatin1String("Exec=") + desktop_exec_quote(exe_path) + QLatin1Char('\n');
    return entry.toUtf8();
}

bool apply_run_at_login(bool enable, const std::string &exe_path, std::string *error, const std::string &comment_ja)
{
    const QString file_name = xdg_autostart_file();
    if (!enable) {
        // exists() follows symbolic links and reports a dangling one as missing, so isSymLink() is
        // asked too; such a link is then removed like a file. When neither holds, disabling has
        // nothing to do and succeeds.
        if (!QFileInfo::exists(file_name) && !QFileInfo(file_name).isSymLink())
            return true;
        QFile file(file_name);
        if (file.remove())
            return true;
        return fail_with(error, QStringLiteral("cannot remove %1: %2").arg(file_name, file.errorString()));
    }

    // The autostart folder may not exist yet, and it must before the write, which puts its
    // temporary file beside the target.
    const QString dir = QFileInfo(file_name).absolutePath();
    if (!QDir().mkpath(dir))
        return fail_with(error, QStringLiteral("cannot create folder %1").arg(dir));
    // The writer reports in a QString while the caller's error is a std::string, so the reason is
    // caught here and fail_with() converts it.
    QString why;
    if (!write_file_atomically(
            file_name, autostart_entry(QString::fromStdString(exe_path), QString::fromStdString(comment_ja)), &why))
        return fail_with(error, why);
    return true;
}

} // namespace tessarune::platform
