// The bounded read on POSIX systems: open, fstat and read, with errno.

#include "config/platform/read_bounded.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarune::platform {
namespace {

// A signal during a call is no reason to wait: the call is made again at
// once, a few times.
constexpr int EINTR_TRIES = 8;

bool transient(int err)
{
    // EMFILE/ENFILE: descriptors run out (a burst of sockets, a low ulimit -n),
    // and come back when those are closed.
    return err == EMFILE || err == ENFILE || err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ENOMEM
           || err == ENOBUFS;
}

BoundedRead failed(int err)
{
    BoundedRead out;
    out.outcome = transient(err) ? ReadOutcome::Busy : ReadOutcome::Failed;
    out.error = QString::fromLocal8Bit(std::strerror(err));
    return out;
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

BoundedRead read_bounded(const QString &path, qint64 max_bytes)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    for (int i = 0; i < EINTR_TRIES; ++i) {
        // O_NONBLOCK: should a FIFO have taken the file's place since it was
        // looked at, opening it does not wait for a writer.
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR)
            break;
    }
    if (fd < 0)
        return failed(errno);
    const Descriptor file(fd);

    struct stat st = {};
    if (::fstat(file.get(), &st) != 0)
        return failed(errno);
    BoundedRead out;
    if (!S_ISREG(st.st_mode)) {
        out.outcome = ReadOutcome::NotRegular;
        return out;
    }
    out.size = st.st_size;
    if (st.st_size > max_bytes) {
        out.outcome = ReadOutcome::TooLarge;
        return out;
    }

    // One byte more than the size: a file that grew is seen to have grown.
    qint64 capacity = std::min<qint64>(st.st_size, max_bytes) + 1;
    QByteArray bytes(capacity, Qt::Uninitialized);
    qint64 got = 0;
    int interrupted = 0;
    for (;;) {
        if (got == capacity) {
            if (capacity > max_bytes) {
                out.outcome = ReadOutcome::TooLarge;
                out.size = got;
                return out;
            }
            capacity = std::min(capacity * 2, max_bytes + 1);
            bytes.resize(capacity);
        }
        const ssize_t n = ::read(file.get(), bytes.data() + got, static_cast<std::size_t>(capacity - got));
        if (n > 0) {
            got += n;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR && ++interrupted < EINTR_TRIES)
            continue;
        return failed(errno);
    }
    bytes.resize(got);
    out.outcome = ReadOutcome::Ok;
    out.bytes = std::move(bytes);
    out.size = got;
    return out;
}

} // namespace tessarune::platform
