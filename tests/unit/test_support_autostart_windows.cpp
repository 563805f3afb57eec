// The start-at-login entry on Windows: the Tessarune value of the current
// user's Run key. The tests run in a Wine prefix of their own.

#include "test_support.h"

#include <QSettings>

namespace tessarune::test {
namespace {

QSettings run_key()
{
    return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                     QSettings::NativeFormat);
}

} // namespace

bool run_at_login_entry_exists()
{
    return run_key().contains(QStringLiteral("Tessarune"));
}

bool plant_run_at_login_entry()
{
    QSettings key = run_key();
    key.setValue(QStringLiteral("Tessarune"), QStringLiteral("\"C:\\stale\\tessarune.exe\""));
    key.sync();
    return key.status() == QSettings::NoError;
}

} // namespace tessarune::test
