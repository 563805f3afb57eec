#pragma once
// One running program per configuration folder: a lock file in the folder
// says who runs, and a local socket named after the folder lets a later
// start tell the running one instead of opening a second icon.

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

namespace tessarune {

// The local socket name for a configuration folder: the same folder always
// gives the same name, two folders never share one.
QString instance_server_name(const QString &config_dir);

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process may run: it now holds the folder's lock (a
    // lock left by a process that is gone is taken over), or the folder
    // cannot hold a lock at all and the program runs unguarded. False when
    // another running process holds it.
    bool claim();

    // Tells the process holding the lock that another start happened.
    // Retries for a short while, as that process may be starting itself.
    bool tell_running_instance();

signals:
    // A later start on the same folder was turned away.
    void another_start();

private:
    void accept_connections();

    QString server_name_;
    QLockFile lock_;
    QLocalServer *server_ = nullptr; // child of this
};

} // namespace tessarune
