/*
 * Implements AppendFile on a POSIX file descriptor, which the object owns from open() until its
 * destructor closes it. O_APPEND makes the kernel seek to the end for each write, so no position
 * is kept here. size() and is_at() query the system on each call and so notice what other
 * processes did.
 */
#include "base/platform/append_file.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarune::platform {

std::unique_ptr<AppendFile> AppendFile::open(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile()
{
    ::close(static_cast<int>(handle_));
}

bool AppendFile::append(QByteArrayView bytes)
{
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    // A regular file takes a write whole; the loop is for a signal or a disk
    // that fills half-way.
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(handle_), data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        // After a short write, say 60 of 100 bytes, the next pass sends the other 40.
        data += written;
        left -= written;
    }
    return true;
}

qint64 AppendFile::size() const
{
    struct stat info
    {};
    if (::fstat(static_cast<int>(handle_), &info) != 0)
        return -1;
    return static_cast<qint64>(info.st_size);
}

bool AppendFile::is_at(const QString &path) const
{
    struct stat mine
    {};
    struct stat named
    {};
    // Device and inode together identify a file, whatever its name; a path that no longer exists
    // gives false.
    return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::stat(QFile::encodeName(path).constData(), &named) == 0
           && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

} // namespace tessarune::platform
