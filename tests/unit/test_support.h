#pragma once
// Shared fixtures for the unit tests: a private home so no test can touch the
// user's files, and small file helpers.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tessarune::test {

// Points APPDATA, HOME and XDG_CONFIG_HOME into a fresh temporary folder and
// recomputes the program's paths. Restores nothing: every test process uses
// one or more of these and never the real home.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return dir_.path(); }
    QString appdata() const;
    QString xdg_config_home() const;

private:
    QTemporaryDir dir_;
};

QByteArray read_file(const QString &path);
bool write_file(const QString &path, const QByteArray &bytes);

} // namespace tessarune::test
