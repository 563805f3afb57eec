#include "config/config_watcher.h"

#include "base/log.h"
#include "base/paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tessarune {
namespace {

// An editor saves in several steps (truncate and write, or write a new file
// and rename it); the change is looked at once they have settled.
constexpr int SETTLE_MSECS = 300;

// A file that cannot be read just now (descriptors run out, another program
// holds it) is read again, ever less often, for as long as that lasts.
constexpr int FIRST_RETRY_MSECS = 250;
constexpr int LAST_RETRY_MSECS = 4000;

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
    , retry_ms_(FIRST_RETRY_MSECS)
{
    settle_timer_.setSingleShot(true);
    connect(&settle_timer_, &QTimer::timeout, this, &ConfigWatcher::settle);
    connect(&watch_, &FolderWatch::changed, this, [this] { settle_timer_.start(SETTLE_MSECS); });
    // Looked at once the parent has been quiet or not: its other programs'
    // files may change all the time, and must not keep an edit waiting.
    connect(&watch_, &FolderWatch::nearby, this, [this] {
        if (!settle_timer_.isActive())
            settle_timer_.start(SETTLE_MSECS);
    });
    remember_current();
}

void ConfigWatcher::remember_current()
{
    // Busy stands for "not known": whatever is read later counts as a change.
    known_ = read_config_bytes();
    if (known_.state == StoredFile::Busy)
        retry_later();
}

void ConfigWatcher::check_again()
{
    known_ = {StoredFile::Busy, {}, {}};
    retry_later();
}

void ConfigWatcher::retry_later()
{
    settle_timer_.start(retry_ms_);
    retry_ms_ = std::min(retry_ms_ * 2, LAST_RETRY_MSECS);
}

void ConfigWatcher::settle()
{
    StoredBytes now = read_config_bytes();
    if (now.state == StoredFile::Busy) {
        // Once per spell, not at every try.
        if (!busy_logged_)
            log_warning(QStringLiteral("Config not read yet: %1; trying again").arg(now.reason), {});
        busy_logged_ = true;
        retry_later();
        return;
    }
    busy_logged_ = false;
    retry_ms_ = FIRST_RETRY_MSECS;
    if (now == known_)
        return;
    known_ = std::move(now);
    // A deleted file is written again at the next save; nothing to load.
    if (known_.state != StoredFile::Missing)
        emit changed_outside();
}

} // namespace tessarune
