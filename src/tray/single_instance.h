#pragma once
// One running program per configuration folder. A later start first calls
// the running one on the single-instance channel (a local socket or pipe
// that only this user can make, named after the folder), so that whatever
// became of the folder a running program is found. The lock file in the
// folder says that someone runs there; one left behind by a process that is
// gone (empty, garbage, from another host) is taken over, a running
// process's never.

#include "tray/platform/single_instance.h"

#include <QObject>
#include <QString>
#include <QTimer>

class QLocalServer;

namespace tessarune {

class FolderWatch;

// The channel's key for a configuration folder: the same folder always
// gives the same key, however it is spelt and whether or not it exists at
// the moment; two folders never share one.
QString instance_key(const QString &config_dir);

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        Run,        // this process runs: it holds the lock (or the folder can hold none) and listens
        HandedOver, // a program running on the folder was told, and answered
        Refused,    // a lock that cannot be taken over: refusal_text() says why, the log too
    };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // Blocks for a few seconds at most: a program holding the lock may be
    // starting and answer only once it listens.
    Claim claim();

    // Tells a program running on the folder that another start happened;
    // true once it answered. Retries for wait_msecs, then tries no more.
    bool tell_running_instance(int wait_msecs);

    // The message box's text after a refusal.
    QString refusal_text() const { return refusal_; }
    QString lock_path() const { return lock_path_; }

signals:
    // A later start on the same folder was turned away.
    void another_start();

private:
    bool call(const QString &name);
    void listen();
    void accept_connections();
    void look_at_lock_later();
    void keep_lock();
    Claim refuse(const QString &why, QString text);

    QString key_;
    QString lock_path_;
    platform::HeldLock lock_;
    platform::ChannelClaim channel_claim_;
    QLocalServer *server_ = nullptr;      // child of this
    FolderWatch *folder_watch_ = nullptr; // child of this
    QTimer renew_timer_;
    QString refusal_;
    bool warned_of_stranger_ = false;
};

} // namespace tessarune
