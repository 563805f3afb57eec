#pragma once
// A file that every write appends to at its end, even while another process
// appends to it too (a second start of the program writes a few lines to the
// same log before it hands over): O_APPEND on POSIX, FILE_APPEND_DATA without
// FILE_WRITE_DATA on Windows. A write position of one's own, as QFile keeps on
// Windows, would write over what the other process added meanwhile.

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>

namespace tessarune::platform {

class AppendFile
{
public:
    // Opens path for appending, creating it when missing; null when it cannot.
    // Others may read, append, rename and delete it meanwhile.
    static std::unique_ptr<AppendFile> open(const QString &path);

    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // All of bytes at the end of the file, in one system call where the system
    // takes it whole. False when not everything was written.
    bool append(QByteArrayView bytes);

    // The file's size now, with what other processes appended; -1 when unknown.
    qint64 size() const;

    // Whether path still names this file: another process may have moved it
    // aside (rotated the log) while this one kept it open.
    bool is_at(const QString &path) const;

private:
    explicit AppendFile(std::intptr_t handle) : handle_(handle) {}

    std::intptr_t handle_; // a file descriptor, or a Windows HANDLE
};

} // namespace tessarune::platform
