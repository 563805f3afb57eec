#pragma once
// The configuration record and its file, "config.json" in config_dir().

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace tessarune {

// An ordered map from key to JSON value: keys keep their order in memory and
// in the file, unknown keys included.
using Config = nlohmann::ordered_json;

// The record of a first start (made in settings.cpp from the settings' own
// fallbacks and the built-in links).
extern const Config DEFAULT_CONFIG;

// What load_config did besides reading.
struct LoadReport
{
    // The file name ("config.json.broken-YYYYMMDD-HHMMSS[-N]") a damaged file
    // was renamed to, or empty.
    QString set_aside;
    // A save was made or tried (and a failure logged): no need for another.
    bool saved = false;
};

// Reads, repairs and returns the stored record. A missing file, or one that
// cannot be used, gives the defaults, which are saved; a damaged file is first
// renamed aside ("config.json.broken-YYYYMMDD-HHMMSS"), never overwritten,
// with a WARNING giving the reason and the new name. A file that stays Busy
// for a second gives the defaults unsaved, the file untouched.
Config load_config(LoadReport *report = nullptr);

// A config.json larger than this is refused unread (a table of links takes a
// few kilobytes), and a save that would write more fails.
inline constexpr qint64 MAX_CONFIG_BYTES = qint64{4} * 1024 * 1024;

// Busy: the file could not be read for a reason that passes (descriptors run
// out, another program holds it): it is read again later, never set aside.
enum class StoredFile { Missing, Unusable, Busy, Ok };

// config_file() as it is now, read as read_config_file reads it but not
// parsed: what tells a change apart. Ok holds the bytes; Unusable and Busy a
// reason.
struct StoredBytes
{
    StoredFile state = StoredFile::Missing;
    QByteArray bytes;
    QString reason;

    bool operator==(const StoredBytes &) const = default;
};
StoredBytes read_config_bytes();

// Reads config_file() without changing anything. Unusable and Busy come with
// a reason a person can act on; anything but a regular file (a FIFO, a
// dangling link) is Unusable without being opened, and so is a file larger
// than MAX_CONFIG_BYTES, unread.
StoredFile read_config_file(Config &out, QString *reason = nullptr);

// Brings a record read from the file to the current form and saves it when
// that changed anything (saved, when not null, says whether it did). When
// that save fails the migrated record is still returned and the file stays as
// it was.
Config migrate_config(Config cfg, bool *saved = nullptr);

// Replaces config_file() atomically with the serialisation of cfg. Returns false
// and sets error when the folder or the file cannot be written (a full disk
// included), when the file there is Busy or when cfg would take more than
// MAX_CONFIG_BYTES; the old file is then untouched. A file there that cannot
// be used is set aside first, never overwritten.
[[nodiscard]] bool save_config(const Config &cfg, QString *error = nullptr);

// save_config that reports a failure in the log, for callers that go on with
// the record in memory.
bool save_config_logged(const Config &cfg);

// The exact bytes of the file for cfg: two-space indent, CRLF, UTF-8 without
// escapes for non-ASCII, no final line end.
std::string serialize_config(const Config &cfg);

} // namespace tessarune
