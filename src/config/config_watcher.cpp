#include "config/config_watcher.h"

#include "base/log.h"
#include "base/paths.h"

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

ConfigWatcher::ConfigWatcher(QObject *parent) : QObject(parent), retry_ms_(FIRST_RETRY_MSECS)
{
    settle_timer_.setSingleShot(true);
    connect(&settle_timer_, &QTimer::timeout, this, &ConfigWatcher::settle);
    const auto changed = [this] {
        watch();
        settle_timer_.start(SETTLE_MSECS);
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
