#pragma once
// Notices changes made to config.json from outside the program: a hand edit
// in place, or an editor that writes a new file and renames it over the old.

#include "config/config_store.h"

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

    // A reader of the file met it Busy: it is read again after a moment and
    // reported as changed once it can be read.
    void check_again();

signals:
    // The file is no longer what was last remembered.
    void changed_outside();

private:
    void watch();
    void settle();
    void retry_later();

    QFileSystemWatcher watcher_;
    QTimer settle_timer_;
    StoredBytes known_;
    int retry_ms_;
    bool busy_logged_ = false;
};

} // namespace tessarune
