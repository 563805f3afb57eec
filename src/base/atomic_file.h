#pragma once
// Whole-file replacement that never leaves a half-written or empty file.

#include <QByteArray>
#include <QString>

namespace tessarune {

// Writes bytes to a temporary file beside path, syncs it and renames it over
// path. Every write is checked before the rename: on a full disk or any other
// write error the old file stays exactly as it was, the temporary file is
// removed and false is returned with a description in error.
[[nodiscard]] bool write_file_atomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace tessarune
