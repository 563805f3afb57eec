#pragma once
// The program's one log: "app.log" in config_dir(), INFO, WARNING and ERROR
// records, one line each, CRLF line ends, UTF-8. Safe to call from any thread.
// At LOG_ROTATE_BYTES it moves to app.log.1 (app.log.1 to app.log.2, and so on,
// LOG_KEEP old files) and a new app.log is begun.

#include <QDateTime>
#include <QString>

namespace tessarune {

inline constexpr qint64 LOG_ROTATE_BYTES = qint64{1024} * 1024;
inline constexpr int LOG_KEEP = 3;

// ensure_dirs, open log_file() for appending, then write "App started".
void setup_logging();

// Closes the log file (tests; the program keeps it open until exit).
void shutdown_logging();

void log_info(const QString &message);

// Something was wrong but the program copes (a damaged file set aside).
void log_warning(const QString &message, const QString &description);

// message on the record's line; description (may span lines) on the lines after it.
void log_error(const QString &message, const QString &description);

// One formatted record, exactly as written to the file (without the final CRLF
// of the last line); exposed for tests. Control characters other than line
// feeds and tabs are written as \xNN (\uNNNN above U+00FF), so the file stays
// text whatever a copied text holds.
QString format_log_record(const QDateTime &when, const char *level, const QString &message,
                          const QString &description = {});

// The record's local date and time, "yyyy-MM-dd HH:mm:ss,zzz", of an instant
// in ms since the epoch; exposed for tests.
QString log_timestamp(qint64 msecs_since_epoch);

} // namespace tessarune
