#pragma once
// Notices changes made to config.json from outside the program: a hand edit
// in place, or an editor that writes a new file and renames it over the old.

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

namespace tessarune {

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
    void watch();
    void settle();

    QFileSystemWatcher watcher_;
    QTimer settle_timer_;
    QByteArray known_;
    bool known_present_ = false;
};

} // namespace tessarune
