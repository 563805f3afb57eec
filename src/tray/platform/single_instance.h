#pragma once
// What the single-instance guard needs from the system: a lock file that a
// running process holds (and that can be told from one left behind by a
// process that is gone), the channel's names in places only this user can
// make names in, and who is at the other end of a connection on it.
// Free of Qt, so that the Windows file can be tested on its own. Paths are
// UTF-8 (on POSIX the file system's own bytes).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessarune::platform {

// The folder's lock file, made by this process and held (open and locked)
// for as long as it lives. A process that ends, however it ends, holds it no
// more, while the file may stay behind.
class HeldLock
{
public:
    enum class Result {
        Locked, // made and held
        Exists, // something is at the path already
        Failed, // nothing could be made there; the error says why
    };

    HeldLock() = default;
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    // Makes path, never over anything already there. contents is a note for
    // people (who made it), written as far as the disk allows: a lock whose
    // note could not be written is held all the same.
    Result create(const std::string &path, std::string_view contents, std::string &error);
    bool held() const { return native_ != NONE; }
    // The path still names the file held: it did not go with its folder and
    // was not replaced.
    bool still_at_path() const;
    // Removes the file when it is still the one held, and lets it go.
    void release();

private:
    static constexpr std::intptr_t NONE = -1;
    std::string path_;
    std::intptr_t native_ = NONE; // file descriptor or HANDLE
};

enum class LeftLock {
    Removed,      // nobody held it; it is gone now
    Held,         // a running process holds it
    Unsure,       // the file system cannot say whether anyone holds it; left alone
    NotAFile,     // a folder (or other non-file) is in its place; left alone
    CannotRemove, // nobody holds it but it cannot be removed; the error says why
};

// Removes the lock file at path unless a running process holds it; even when
// holding cannot be told with even_if_unsure. head receives the start of a
// regular file's bytes, for the log.
LeftLock remove_left_lock(const std::string &path, bool even_if_unsure, std::string &head, std::string &error);

// The names of the single-instance channel for key (a plain ASCII word),
// best first, each in a place where only this user can make names: socket
// paths in private folders on POSIX (the user's runtime folder, else folders
// of its own that are checked to be its alone), a pipe name carrying the
// user's SID on Windows. A server listens on the first; a later start tries
// every one. With make, missing folders of its own are made. passed_over
// says why a place was not used.
struct ChannelNames
{
    std::vector<std::string> names;
    std::vector<std::string> passed_over;
};
ChannelNames channel_names(std::string_view key, bool make);

// Holds name for this user before a server listens on it, so that it never
// joins a channel someone else made first: on Windows the pipe's first
// instance, with a security descriptor for this user alone; nothing on
// POSIX, where the folder is private. Released once the server listens.
class ChannelClaim
{
public:
    ChannelClaim() = default;
    ~ChannelClaim() { release(); }
    ChannelClaim(const ChannelClaim &) = delete;
    ChannelClaim &operator=(const ChannelClaim &) = delete;

    bool claim(const std::string &name, std::string &error);
    void release();

private:
    [[maybe_unused]] std::intptr_t native_ = -1; // the pipe's first instance (Windows)
};

// Whether the process at the other end of a connected local socket or pipe
// runs as this user. listening: this end is the server's.
bool peer_is_this_user(std::intptr_t descriptor, bool listening);

} // namespace tessarune::platform
