#pragma once
// Notices changes made to config.json from outside the program: a hand edit
// in place, or an editor that writes a new file and renames it over the old;
// also after the whole folder was removed and made again.

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace tessarune {

// Watches a folder and files in it, through the folder's removal too: while
// the folder is missing, its nearest existing parent is watched instead, so
// that its return is seen and the watch moves back onto it.
class FolderWatch : public QObject
{
    Q_OBJECT

public:
    FolderWatch(const QString &folder, const QStringList &files, QObject *parent = nullptr);

    // What is watched in the folder's place while it is missing; empty while
    // the folder is there.
    QString standing_in() const { return standing_in_; }

signals:
    // Something changed in the folder or to its files, or the folder came
    // back. Changes in a parent watched in its place are not reported.
    void changed();

private:
    void arm();
    void seen(const QString &path);

    QFileSystemWatcher watcher_;
    QString folder_;
    QStringList files_;
    QString standing_in_;
};

class ConfigWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ConfigWatcher(QObject *parent = nullptr);

    // The file as it is now is the program's own: its loads and saves call
    // this, so that only a change made by someone else is reported.
    void remember_current();

signals:
    // The file's bytes are no longer the ones last remembered.
    void changed_outside();

private:
    void settle();

    FolderWatch watch_;
    QTimer settle_timer_;
    QByteArray known_;
    bool known_present_ = false;
};

} // namespace tessarune
