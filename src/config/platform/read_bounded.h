#pragma once
// One regular file read whole, but never more than a limit, with the errors
// that mean "not now" told apart from the ones that mean "not this file".
// One implementation per platform.

#include <QByteArray>
#include <QString>

namespace tessarune::platform {

enum class ReadOutcome {
    Ok,         // bytes holds the whole file
    TooLarge,   // more than max_bytes: size says how much, bytes is empty
    NotRegular, // a FIFO, a device or a folder took the file's place
    Busy,       // out of descriptors or memory, interrupted, or held by another program: try again later
    Failed,     // cannot be read (error says why)
};

struct BoundedRead
{
    ReadOutcome outcome = ReadOutcome::Failed;
    QByteArray bytes;
    qint64 size = 0;
    QString error; // Busy and Failed: the system's words
};

// Opens path without waiting (a FIFO never blocks it), refuses it unread when
// it is larger than max_bytes, and reads at most max_bytes + 1 bytes of it, so
// that a file growing meanwhile is refused too.
BoundedRead read_bounded(const QString &path, qint64 max_bytes);

} // namespace tessarune::platform
