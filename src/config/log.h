#pragma once
// The program's one log: "app.log" in CONFIG_DIR, INFO and ERROR records, one
// line each, CRLF line ends, UTF-8. Safe to call from any thread.

#include <QDateTime>
#include <QString>

namespace tessarune {

// ensure_dirs, open LOG_FILE for appending, then write "App started".
void setup_logging();

// Closes the log file (tests; the program keeps it open until exit).
void shutdown_logging();

void log_info(const QString &message);

// message on the record's line; description (may span lines) on the lines after it.
void log_error(const QString &message, const QString &description);

// One formatted record, exactly as written to the file (without the final CRLF
// of the last line); exposed for tests.
QString format_log_record(const QDateTime &when, const char *level, const QString &message,
                          const QString &description = {});

} // namespace tessarune
