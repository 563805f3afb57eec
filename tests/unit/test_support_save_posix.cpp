// Saving made to fail for real: the configuration folder marked immutable,
// so that no new file (the atomic save's temporary one) can be made in it,
// while the files already there can still be read and the log appended to.

#include "base/paths.h"
#include "test_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tessarune::test {
namespace {

bool set_immutable(const QString &folder, bool on)
{
    const int fd = ::open(folder.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

SaveBlocker::SaveBlocker() : folder_(config_dir())
{
    ok_ = set_immutable(folder_, true);
}

SaveBlocker::~SaveBlocker()
{
    if (ok_)
        set_immutable(folder_, false);
}

} // namespace tessarune::test
