#include "config/config_watcher.h"

#include "base/paths.h"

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

ConfigWatcher::ConfigWatcher(QObject *parent) : QObject(parent)
{
    settle_timer_.setSingleShot(true);
    settle_timer_.setInterval(SETTLE_MSECS);
    connect(&settle_timer_, &QTimer::timeout, this, &ConfigWatcher::settle);
    const auto changed = [this] {
        watch();
        settle_timer_.start();
    };
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, changed);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, changed);
    watch();
    remember_current();
}

void ConfigWatcher::watch()
{
    // A file replaced by a rename is a new file: its watch went with the old
    // one. The folder's watch sees it arrive.
    if (!watcher_.directories().contains(config_dir()) && QFileInfo(config_dir()).isDir())
        watcher_.addPath(config_dir());
    if (!watcher_.files().contains(config_file()) && QFileInfo(config_file()).isFile())
        watcher_.addPath(config_file());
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
