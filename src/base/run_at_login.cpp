/*
 * Hands the running executable's path to the platform layer and logs the error text when that
 * fails.
 */
#include "base/run_at_login.h"

#include "base/log.h"
#include "base/platform/run_at_login.h"

#include <QCoreApplication>
#include <QDir>

#include <string>

namespace tessarune {

bool set_run_at_login(bool enable, const QString &comment_ja)
{
    // Needs a QCoreApplication to exist; Qt's forward slashes become backslashes on Windows.
    const QString exe = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    std::string error;
    if (platform::apply_run_at_login(enable, exe.toStdString(), &error, comment_ja.toStdString()))
        return true;
    log_error(QStringLiteral("Failed to set run at login"), QString::fromStdString(error));
    return false;
}

} // namespace tessarune
