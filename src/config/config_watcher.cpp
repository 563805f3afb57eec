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
    arm();
}

void FolderWatch::arm()
{
    QString target = folder_;
    while (!QFileInfo(target).isDir()) {
        const QString up = QFileInfo(target).path();
        if (up == target)
            break; // not even a root to watch
        target = up;
    }
    standing_in_ = target == folder_ ? QString() : target;
    // A watch left on a parent, or on the folder that went, is dropped.
    for (const QString &watched : watcher_.directories())
        if (watched != target)
            watcher_.removePath(watched);
    if (!watcher_.directories().contains(target) && QFileInfo(target).isDir())
        watcher_.addPath(target);
    if (!standing_in_.isEmpty()) {
        if (!watcher_.files().isEmpty())
            watcher_.removePaths(watcher_.files());
        return;
    }
    // A file replaced by a rename is a new file: its watch went with the old
    // one. The folder's watch sees it arrive.
    for (const QString &file : files_)
        if (!watcher_.files().contains(file) && QFileInfo(file).isFile())
            watcher_.addPath(file);
}

void FolderWatch::seen(const QString &path)
{
    const bool in_place = !standing_in_.isEmpty() && path == standing_in_;
    arm();
    // A parent stands in for the folder: its other changes (another
    // program's files beside ours) are none of ours, only the folder's return.
    if (!in_place || standing_in_.isEmpty())
        emit changed();
}

ConfigWatcher::ConfigWatcher(QObject *parent)
    : QObject(parent)
    , watch_(config_dir(), {config_file()})
{
    settle_timer_.setSingleShot(true);
    settle_timer_.setInterval(SETTLE_MSECS);
    connect(&settle_timer_, &QTimer::timeout, this, &ConfigWatcher::settle);
    connect(&watch_, &FolderWatch::changed, &settle_timer_, qOverload<>(&QTimer::start));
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
