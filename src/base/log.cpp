#include "base/log.h"

#include "base/paths.h"
#include "base/platform/append_file.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

namespace tessarune {
namespace {

struct LogSink
{
    std::mutex mutex;
    std::unique_ptr<platform::AppendFile> file; // guarded by mutex
    bool to_stderr = false;                     // guarded by mutex
};

LogSink &sink()
{
    static LogSink s;
    return s;
}

bool is_control(QChar c)
{
    return c.category() == QChar::Other_Control;
}

// Line feeds and carriage returns are control characters too, so a text
// without any needs neither escaping nor its line ends changed.
bool has_controls(QStringView text)
{
    return std::any_of(text.begin(), text.end(), is_control);
}

QString escape_controls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!is_control(c) || c == QLatin1Char('\n') || c == QLatin1Char('\t')) {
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
// fresh app.log. When another process (a second start) has done so already,
// the file held here is one of the old ones: only the fresh app.log is opened.
// Called with the sink's mutex held.
void rotate(LogSink &s)
{
    const bool still_current = s.file->is_at(log_file());
    s.file.reset();
    if (still_current) {
        const auto numbered = [](int n) { return log_file() + QLatin1Char('.') + QString::number(n); };
        QFile::remove(numbered(LOG_KEEP));
        for (int n = LOG_KEEP - 1; n >= 1; --n)
            QFile::rename(numbered(n), numbered(n + 1));
        QFile::rename(log_file(), numbered(1));
    }
    s.file = platform::AppendFile::open(log_file());
    if (!s.file)
        s.to_stderr = true;
}

// The record's date and time; the milliseconds are the last three characters.
constexpr QStringView TIMESTAMP_FORMAT = u"yyyy-MM-dd HH:mm:ss,zzz";

QString format_record(const QString &timestamp, const char *level, const QString &message, const QString &description)
{
    // A copied text may hold line feeds; the file keeps CRLF throughout.
    QString line = timestamp + QLatin1Char(' ') + QLatin1String(level) + QLatin1Char(' ');
    if (has_controls(message)) {
        QString text = message;
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        line += escape_controls(text).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    } else {
        line += message;
    }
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

void write_record(const char *level, const QString &message, const QString &description)
{
    const QString record =
        format_record(log_timestamp(QDateTime::currentMSecsSinceEpoch()), level, message, description)
        + QLatin1String("\r\n");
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
    // One write per record, unbuffered and at the end of the file, so a crash
    // never leaves half a line, another process reading the log sees whole
    // records, and one appending to it (a second start) loses none of its own.
    s.file->append(bytes);
    // The file's size, not what this process wrote: the other's lines count.
    if (s.file->size() >= LOG_ROTATE_BYTES)
        rotate(s);
}

} // namespace

QString format_log_record(const QDateTime &when, const char *level, const QString &message, const QString &description)
{
    return format_record(when.toString(TIMESTAMP_FORMAT), level, message, description);
}

QString log_timestamp(qint64 msecs_since_epoch)
{
    // Records come in bursts (a stream of triggers logs each copy), and asking
    // for the local time and formatting it costs more than the rest of a
    // record, so the part to the second is made once a second. Zone offsets
    // change on whole seconds, so the cached part is always the right one; a
    // new zone chosen for the machine shows from the next second on. One cache
    // for all threads, not one each: a thread_local QString is destroyed at a
    // thread's exit, which MinGW's runtime gets wrong.
    struct Cache
    {
        std::mutex mutex;
        qint64 second = std::numeric_limits<qint64>::min(); // guarded by mutex
        QString text;                                       // guarded by mutex
    };
    static Cache cache;
    qint64 second = msecs_since_epoch / 1000;
    int millis = static_cast<int>(msecs_since_epoch % 1000);
    if (millis < 0) {
        --second;
        millis += 1000;
    }
    QString stamp;
    {
        const std::lock_guard lock(cache.mutex);
        if (second != cache.second) {
            cache.text = QDateTime::fromSecsSinceEpoch(second).toString(TIMESTAMP_FORMAT.chopped(3));
            cache.second = second;
        }
        stamp = cache.text;
    }
    const char digits[] = {char('0' + millis / 100), char('0' + millis / 10 % 10), char('0' + millis % 10)};
    stamp += QLatin1String(digits, 3);
    return stamp;
}

void setup_logging()
{
    ensure_dirs();
    {
        LogSink &s = sink();
        const std::lock_guard lock(s.mutex);
        s.file = platform::AppendFile::open(log_file());
        s.to_stderr = !s.file;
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
