// The single-instance guard on Linux: the lock file carries a flock() for as
// long as its process lives (the kernel lets go when it ends, however it
// ends), the channel is a socket in a folder of this user's alone, and the
// peer's user comes from SO_PEERCRED.

#include "tray/platform/single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessarune::platform {
namespace {

constexpr std::size_t HEAD_BYTES = 256;

std::string error_text(int error)
{
    return std::strerror(error);
}

int to_fd(std::intptr_t native)
{
    return static_cast<int>(native);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk leaves the note short; the lock is held all the same
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// An unnamed file in the lock's folder, locked and written, then given the
// lock's name (never over an existing one): the lock is held from the
// moment it can be seen, so nobody takes it for one left behind. -1 with
// errno when the file system has no unnamed files.
int create_linked(const std::string &path, std::string_view contents, int &link_error)
{
    link_error = 0;
    const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);
    write_all(fd, contents);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        link_error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// The lock made at its name at once, where there are no unnamed files: a
// process that found the name a moment before the flock could take it for
// one left behind, which the caller's next round sorts out.
HeldLock::Result create_direct(const std::string &path, std::string_view contents, int &out, std::string &error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return HeldLock::Result::Exists;
        error = error_text(errno);
        return HeldLock::Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Someone is removing it as left behind: theirs to make again.
        ::close(fd);
        return HeldLock::Result::Exists;
    }
    write_all(fd, contents);
    out = fd;
    return HeldLock::Result::Locked;
}

// A folder where only this user can make names: its own, a folder, and
// closed to everyone else. A folder of its own that it may make is made
// (mode 0700) and, when it is its own but open to others, closed.
bool private_folder(const std::string &path, bool own_to_make, bool make, std::string &why)
{
    if (make && own_to_make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = error_text(errno);
        return false;
    }
    struct stat st
    {};
    // The runtime folder may be reached through a link; a folder of its own
    // is never a link, which someone else could have planted.
    const int found = own_to_make ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (found != 0) {
        why = errno == ENOENT ? std::string("missing") : error_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = "belongs to user " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & 077) != 0 && !(make && own_to_make && ::chmod(path.c_str(), 0700) == 0)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("open to other users (mode ") + mode + ")";
        return false;
    }
    return true;
}

std::string absolute_env(const char *name)
{
    const char *value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string home_folder()
{
    std::string home = absolute_env("HOME");
    if (home.empty())
        if (const struct passwd *entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    return home;
}

bool make_parents(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    return true;
}

} // namespace

HeldLock::Result HeldLock::create(const std::string &path, std::string_view contents, std::string &error)
{
    release();
    int link_error = 0;
    int fd = create_linked(path, contents, link_error);
    if (fd < 0 && link_error == EEXIST)
        return Result::Exists;
    if (fd < 0) {
        const Result direct = create_direct(path, contents, fd, error);
        if (direct != Result::Locked)
            return direct;
    }
    path_ = path;
    native_ = fd;
    return Result::Locked;
}

bool HeldLock::still_at_path() const
{
    if (!held())
        return false;
    struct stat mine
    {
    }, there{};
    return ::fstat(to_fd(native_), &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && same_file(mine, there);
}

void HeldLock::release()
{
    if (!held())
        return;
    if (still_at_path())
        ::unlink(path_.c_str());
    ::close(to_fd(native_));
    native_ = NONE;
}

LeftLock remove_left_lock(const std::string &path, bool even_if_unsure, std::string &head, std::string &error)
{
    head.clear();
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return LeftLock::Removed;
        error = error_text(errno);
        return LeftLock::CannotRemove;
    }
    if (S_ISDIR(st.st_mode))
        return LeftLock::NotAFile;
    int fd = -1;
    bool unsure = false;
    if (S_ISREG(st.st_mode)) {
        // Non-blocking, in case a FIFO takes its place meanwhile.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened
        {};
        if (fd < 0) {
            if (errno == ENOENT)
                return LeftLock::Removed;
            unsure = true; // cannot be opened, so nobody's lock can be seen on it
        } else if (::fstat(fd, &opened) != 0 || !same_file(st, opened)) {
            ::close(fd);
            return LeftLock::Held; // just made again by someone
        } else {
            char bytes[HEAD_BYTES];
            const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
            if (n > 0)
                head.assign(bytes, static_cast<std::size_t>(n));
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    ::close(fd);
                    return LeftLock::Held;
                }
                unsure = true; // a file system without flock
            }
        }
    }
    // Anything else (a link, a FIFO) is never a lock a process holds.
    if (unsure && !even_if_unsure) {
        if (fd >= 0)
            ::close(fd);
        return LeftLock::Unsure;
    }
    // Still the file looked at: the lock taken above keeps any process of
    // ours from removing and making it again meanwhile.
    struct stat again
    {};
    LeftLock result = LeftLock::Removed;
    if (::lstat(path.c_str(), &again) == 0 && !same_file(st, again)) {
        result = LeftLock::Held;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = error_text(errno);
        result = LeftLock::CannotRemove;
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}

ChannelNames channel_names(std::string_view key, bool make)
{
    ChannelNames out;
    const std::string uid = std::to_string(::geteuid());
    const std::string socket_name = "/tessarune-" + std::string(key);
    // A missing place is only worth a word where the environment named it.
    const auto consider = [&](const std::string &folder, bool own_to_make, const char *what, bool named = false) {
        if (folder.empty())
            return;
        for (const std::string &known : out.names)
            if (known == folder + socket_name)
                return;
        std::string why;
        // Folders of its own are made only while no place has been found.
        if (!private_folder(folder, own_to_make, make && out.names.empty(), why)) {
            if (named || why != "missing")
                out.passed_over.push_back(folder + " (" + what + "): " + why);
            return;
        }
        const std::string name = folder + socket_name;
        if (name.size() >= sizeof(sockaddr_un::sun_path)) {
            out.passed_over.push_back(folder + " (" + what + "): too long for a socket path");
            return;
        }
        out.names.push_back(name);
    };
    const std::string runtime = absolute_env("XDG_RUNTIME_DIR");
    consider(runtime, false, "XDG_RUNTIME_DIR", true);
    if (runtime.empty() && std::getenv("XDG_RUNTIME_DIR"))
        out.passed_over.push_back("XDG_RUNTIME_DIR: not an absolute path");
    consider("/run/user/" + uid, false, "the user's runtime folder");
    std::string temp = absolute_env("TMPDIR");
    consider((temp.empty() ? std::string("/tmp") : temp) + "/tessarune-" + uid, true, "temporary folder");
    std::string cache = absolute_env("XDG_CACHE_HOME");
    if (cache.empty() && !home_folder().empty())
        cache = home_folder() + "/.cache";
    if (!cache.empty()) {
        const std::string folder = cache + "/Tessarune";
        if (make && out.names.empty())
            make_parents(folder);
        consider(folder, true, "cache folder");
    }
    return out;
}

bool ChannelClaim::claim(const std::string &, std::string &)
{
    return true; // the folder is this user's alone
}

void ChannelClaim::release()
{}

bool peer_is_this_user(std::intptr_t descriptor, bool)
{
    struct ucred peer
    {};
    socklen_t size = sizeof peer;
    if (::getsockopt(to_fd(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::geteuid();
}

} // namespace tessarune::platform
