#include "config/log.h"

#include "config/paths.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <memory>
#include <mutex>

namespace tessarune {
namespace {

struct LogSink
{
    std::mutex mutex;
    std::unique_ptr<QFile> file; // guarded by mutex
    bool to_stderr = false;      // guarded by mutex
};

LogSink &sink()
{
    static LogSink s;
    return s;
}

QString escape_controls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control || c == QLatin1Char('\n') || c == QLatin1Char('\t')) {
            out += c;
            continue;
        }
        const ushort u = c.unicode();
        out += u <= 0xFF ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    }
    return out;
}

// app.log.2 -> app.log.3, app.log.1 -> app.log.2, app.log -> app.log.1, then a
// fresh app.log. Called with the sink's mutex held.
void rotate(LogSink &s)
{
    s.file->close();
    const auto numbered = [](int n) { return log_file() + QLatin1Char('.') + QString::number(n); };
    QFile::remove(numbered(LOG_KEEP));
    for (int n = LOG_KEEP - 1; n >= 1; --n)
        QFile::rename(numbered(n), numbered(n + 1));
    QFile::rename(log_file(), numbered(1));
    if (!s.file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        s.file.reset();
        s.to_stderr = true;
    }
}

void write_record(const char *level, const QString &message, const QString &description)
{
    const QString record =
        format_log_record(QDateTime::currentDateTime(), level, message, description) + QLatin1String("\r\n");
    const QByteArray bytes = record.toUtf8();
    LogSink &s = sink();
    const std::lock_guard lock(s.mutex);
    if (!s.file) {
        // No log file (its folder cannot be made): say it where someone
        // starting the program by hand, or a service manager, can see it.
        if (s.to_stderr)
            std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
        return;
    }
    // One write per record and a flush, so a crash never leaves half a line
    // and another process reading the log sees whole records.
    s.file->write(bytes);
    s.file->flush();
    if (s.file->size() >= LOG_ROTATE_BYTES)
        rotate(s);
}

} // namespace

QString format_log_record(const QDateTime &when, const char *level, const QString &message, const QString &description)
{
    // A copied text may hold line feeds; the file keeps CRLF throughout.
    QString text = message;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text = escape_controls(text).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    QString line = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QLatin1Char(' ') + QLatin1String(level)
                   + QLatin1Char(' ') + text;
    if (!description.isEmpty()) {
        QString desc = description;
        desc.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        desc.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        while (desc.endsWith(QLatin1Char('\n')))
            desc.chop(1);
        desc = escape_controls(desc);
        line += QLatin1String("\r\n") + desc.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    }
    return line;
}

void setup_logging()
{
    ensure_dirs();
    {
        LogSink &s = sink();
        const std::lock_guard lock(s.mutex);
        auto file = std::make_unique<QFile>(log_file());
        if (file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            s.file = std::move(file);
            s.to_stderr = false;
        } else {
            s.file.reset();
            s.to_stderr = true;
        }
    }
    log_info(QStringLiteral("App started"));
}

void shutdown_logging()
{
    LogSink &s = sink();
    const std::lock_guard lock(s.mutex);
    s.file.reset();
    s.to_stderr = false;
}

void log_info(const QString &message)
{
    write_record("INFO", message, {});
}

void log_warning(const QString &message, const QString &description)
{
    write_record("WARNING", message, description);
}

void log_error(const QString &message, const QString &description)
{
    write_record("ERROR", message, description);
}

} // namespace tessarune
