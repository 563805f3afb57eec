#pragma once
// Notices changes made to config.json from outside the program: a hand edit
// in place, or an editor that writes a new file and renames it over the old;
// also after the whole folder was removed and made again.

#include "config/config_store.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace tessarune {

// Watches a folder and files in it, through the folder's removal too. Its
// parent is watched as well: a folder whose files are held open (the log,
// the lock) reports its own removal only once they close, while the parent
// reports it at once. While the folder is missing, its nearest existing
// parent (and that one's parent) stand in, so that its return is seen.
class FolderWatch : public QObject
{
    Q_OBJECT

public:
    FolderWatch(const QString &folder, const QStringList &files, QObject *parent = nullptr);

    // Whether the folder was there when last looked at.
    bool present() const { return present_; }

signals:
    // Something changed in the folder or to its files, or the folder went
    // or came back.
    void changed();
    // Something changed beside the folder (in its parent): mostly another
    // program's files, now and then the folder removed and made again in
    // one go.
    void nearby();

private:
    void arm(bool renew);
    void seen(const QString &path);

    QFileSystemWatcher watcher_;
    QString folder_;
    QStringList files_;
    bool present_ = false;
};

class ConfigWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ConfigWatcher(QObject *parent = nullptr);

    // The file as it is now is the program's own: its loads and saves call
    // this, so that only a change made by someone else is reported.
    void remember_current();

    // A reader of the file met it Busy: it is read again after a moment and
    // reported as changed once it can be read.
    void check_again();

signals:
    // The file is no longer what was last remembered.
    void changed_outside();

private:
    void settle();
    void retry_later();

    FolderWatch watch_;
    QTimer settle_timer_;
    StoredBytes known_;
    int retry_ms_;
    bool busy_logged_ = false;
};

} // namespace tessarune
