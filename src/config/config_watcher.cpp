#include "config/config_watcher.h"

#include "base/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tessarune {
namespace {

// An editor saves in several steps (truncate and write, or write a new file
// and rename it); the change is looked at once they have settled.
constexpr int SETTLE_MSECS = 300;

// The file's bytes; false when there is no regular file to read (a FIFO is
// never opened here).
bool current_bytes(QByteArray &out)
{
    const QFileInfo info(config_file());
    if (!info.exists() || !info.isFile())
        return false;
    QFile file(config_file());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    out = file.readAll();
    return true;
}

} // namespace

FolderWatch::FolderWatch(const QString &folder, const QStringList &files, QObject *parent)
    : QObject(parent)
    , folder_(QDir::cleanPath(folder))
    , files_(files)
{
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &FolderWatch::seen);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &FolderWatch::seen);
    arm(false);
}

void FolderWatch::arm(bool renew)
{
    QString target = folder_;
    while (!QFileInfo(target).isDir()) {
        const QString up = QFileInfo(target).path();
        if (up == target)
            break; // not even a root to watch
        target = up;
    }
    present_ = target == folder_;
    QStringList wanted{target};
    if (const QString up = QFileInfo(target).path(); up != target)
        wanted << up;
    QStringList drop;
    for (const QString &watched : watcher_.directories())
        if (!wanted.contains(watched))
            drop << watched;
    // A folder made again under the same name is another folder: the watch
    // on the old one sees nothing of it. Watched afresh, the new one is.
    if (renew && present_) {
        drop << folder_;
        drop << watcher_.files();
    } else if (!present_) {
        drop << watcher_.files();
    }
    drop.removeDuplicates();
    if (!drop.isEmpty())
        watcher_.removePaths(drop);
    for (const QString &path : wanted)
        if (!watcher_.directories().contains(path) && QFileInfo(path).isDir())
            watcher_.addPath(path);
    if (!present_)
        return;
    // A file replaced by a rename is a new file: its watch went with the old
    // one. The folder's watch sees it arrive.
    for (const QString &file : files_)
        if (!watcher_.files().contains(file) && QFileInfo(file).isFile())
            watcher_.addPath(file);
}

void FolderWatch::seen(const QString &path)
{
    const bool was_present = present_;
    const bool beside = path != folder_ && !files_.contains(path);
    arm(beside && was_present);
    if (!beside || present_ != was_present)
        emit changed();
    else if (present_)
        emit nearby();
}

ConfigWatcher::ConfigWatcher(QObject *parent)
    : QObject(parent)
    , watch_(config_dir(), {config_file()})
{
    settle_timer_.setSingleShot(true);
    settle_timer_.setInterval(SETTLE_MSECS);
    connect(&settle_timer_, &QTimer::timeout, this, &ConfigWatcher::settle);
    connect(&watch_, &FolderWatch::changed, &settle_timer_, qOverload<>(&QTimer::start));
    // Looked at once the parent has been quiet or not: its other programs'
    // files may change all the time, and must not keep an edit waiting.
    connect(&watch_, &FolderWatch::nearby, this, [this] {
        if (!settle_timer_.isActive())
            settle_timer_.start();
    });
    remember_current();
}

void ConfigWatcher::remember_current()
{
    known_.clear();
    known_present_ = current_bytes(known_);
}

void ConfigWatcher::settle()
{
    QByteArray now;
    const bool present = current_bytes(now);
    if (present == known_present_ && now == known_)
        return;
    known_ = now;
    known_present_ = present;
    // A deleted file is written again at the next save; nothing to load.
    if (present || QFileInfo(config_file()).exists() || QFileInfo(config_file()).isSymLink())
        emit changed_outside();
}

} // namespace tessarune
