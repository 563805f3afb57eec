#include "config/config_store.h"
#include "config/settings.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "default_links.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <cmath>

namespace tessarune {
namespace {

Config make_link(const char *param, const char *text)
{
    Config link = Config::object();
    link["param"] = param;
    link["text"] = text;
    return link;
}

Config make_default_config()
{
    Config cfg = Config::object();
    cfg["enabled"] = true;
    cfg["run_at_login"] = true;
    cfg["send_chatbox"] = false;
    cfg["links"] = Config::array({
        make_link("url01", defaults::LINK_URL01),
        make_link("url02", defaults::LINK_URL02),
        make_link("url03", defaults::LINK_URL03),
        make_link("playlist01", defaults::LINK_PLAYLIST01),
        make_link("playlist02", defaults::LINK_PLAYLIST02),
        make_link("image01", defaults::LINK_IMAGE01),
        make_link("image02", defaults::LINK_IMAGE02),
        make_link("image03", defaults::LINK_IMAGE03),
    });
    cfg["vrc_in_ip"] = "127.0.0.1";
    cfg["vrc_in_port"] = 9000;
    cfg["vrc_out_ip"] = "127.0.0.1";
    cfg["vrc_out_port"] = 9001;
    return cfg;
}

QString from_json_string(const Config &value)
{
    // QString::fromUtf8 drops a leading U+FEFF; inside a value it is the
    // user's character and must survive every load and save.
    const auto &s = value.get_ref<const std::string &>();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
}

bool is_string_or_empty(const Config &obj, const char *key)
{
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() || it->is_string();
}

bool read_bool(const Config &doc, const char *key, bool fallback)
{
    if (!doc.is_object())
        return fallback;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// "links" as an array, or an empty array when absent or of another type.
const Config &links_of(const Config &doc)
{
    static const Config empty = Config::array();
    if (!doc.is_object())
        return empty;
    const auto it = doc.find("links");
    return it != doc.end() && it->is_array() ? *it : empty;
}

QString link_param(const Config &link)
{
    if (!link.is_object())
        return {};
    const auto it = link.find("param");
    return it != link.end() && it->is_string() ? from_json_string(*it) : QString();
}

// The only place that knows an older file's "url": every reader gets the text
// from here.
QString link_text(const Config &link)
{
    if (!link.is_object())
        return {};
    for (const char *key : {"text", "url"}) {
        const auto it = link.find(key);
        if (it != link.end() && it->is_string() && !it->get_ref<const std::string &>().empty())
            return from_json_string(*it);
    }
    return {};
}

// The first name "config.json.broken-<stamp>[-N]" that is not taken.
QString set_aside_name()
{
    const QString stem = config_file() + QLatin1String(".broken-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stem;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + QLatin1Char('-') + QString::number(n);
    return name;
}

// Deeper than any file the program writes or a person edits. A parser that
// recurses per level would overflow the stack on a hostile file, and the
// two-space layout would blow a deep one up to gigabytes on every save.
constexpr int MAX_NESTING = 64;

bool nesting_within_limit(const QByteArray &json)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

QString shape_problem(const Config &cfg)
{
    if (!cfg.is_object())
        return QStringLiteral("the top level is not an object");
    const auto links = cfg.find("links");
    if (links == cfg.end() || links->is_null())
        return {};
    if (!links->is_array())
        return QStringLiteral("\"links\" is not a list");
    for (const Config &link : *links) {
        if (!link.is_object())
            return QStringLiteral("an entry of \"links\" is not an object");
        if (!is_string_or_empty(link, "param") || !is_string_or_empty(link, "text"))
            return QStringLiteral("an entry of \"links\" has a \"param\" or \"text\" that is not a string");
    }
    return {};
}

// Renames the unusable config_file() aside and says so in the log; name (may
// be null) gets the new file name. False when the rename failed (also logged).
bool set_aside(const QString &reason, QString *name = nullptr)
{
    const QString aside = set_aside_name();
    // QDir::rename moves a dangling symbolic link itself, where QFile::rename
    // would first look for the file it points to.
    if (!QDir().rename(config_file(), aside)) {
        log_error(QStringLiteral("Failed to set aside damaged config"),
                  QStringLiteral("%1: %2; cannot rename it to %3").arg(config_file(), reason, aside));
        return false;
    }
    const QString file_name = QFileInfo(aside).fileName();
    log_warning(QStringLiteral("Config set aside as %1: %2").arg(file_name, reason), {});
    if (name)
        *name = file_name;
    return true;
}

} // namespace

StoredFile read_config_file(Config &out, QString *reason)
{
    const auto unusable = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return StoredFile::Unusable;
    };
    const QFileInfo info(config_file());
    if (info.isSymLink() && !info.exists())
        return unusable(QStringLiteral("a symbolic link to %1, which does not exist").arg(info.symLinkTarget()));
    if (!info.exists())
        return StoredFile::Missing;
    // Opening a FIFO would wait for a writer forever, a device may never end:
    // only a regular file is read.
    if (!info.isFile())
        return unusable(info.isDir() ? QStringLiteral("a folder, not a file") : QStringLiteral("not a regular file"));
    QFile file(config_file());
    if (!file.open(QIODevice::ReadOnly))
        return unusable(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return unusable(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    // Editors on Windows like to add a byte-order mark; it is no reason to
    // throw the user's settings away.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    if (!nesting_within_limit(bytes))
        return unusable(QStringLiteral("nested deeper than %1 levels").arg(MAX_NESTING));
    Config parsed;
    try {
        parsed = Config::parse(bytes.cbegin(), bytes.cend());
    } catch (const Config::exception &e) {
        return unusable(QStringLiteral("not valid JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
    if (const QString problem = shape_problem(parsed); !problem.isEmpty())
        return unusable(problem);
    out = std::move(parsed);
    return StoredFile::Ok;
}

const Config DEFAULT_CONFIG = make_default_config();

bool has_valid_shape(const Config &cfg)
{
    return shape_problem(cfg).isEmpty();
}

std::string serialize_config(const Config &cfg)
{
    // nlohmann's pretty printer already puts every member on its own line with
    // ": " and no ", "; strings never hold a raw line feed, so widening every
    // LF to CRLF is exact.
    const std::string lf = cfg.dump(2, ' ', /*ensure_ascii=*/false, Config::error_handler_t::replace);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (const char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool save_config(const Config &cfg, QString *error)
{
    QString why;
    if (!ensure_dirs(&why)) {
        if (error)
            *error = why;
        return false;
    }
    std::string bytes;
    try {
        bytes = serialize_config(cfg);
    } catch (const std::exception &e) { // out of memory on an absurd record: report, do not die
        if (error)
            *error = QStringLiteral("cannot serialise the settings: %1").arg(QString::fromUtf8(e.what()));
        return false;
    }
    // A file edited into something unreadable while the program ran holds
    // the user's work: it goes aside before a new one takes its place.
    Config ignored;
    QString reason;
    if (read_config_file(ignored, &reason) == StoredFile::Unusable && !set_aside(reason)) {
        if (error)
            *error = QStringLiteral("cannot set aside the damaged %1").arg(config_file());
        return false;
    }
    return write_file_atomically(config_file(), QByteArray::fromStdString(bytes), error);
}

bool save_config_logged(const Config &cfg)
{
    QString error;
    if (save_config(cfg, &error))
        return true;
    log_error(QStringLiteral("Failed to save config"), error);
    return false;
}

namespace {

Config migrate(Config cfg, bool &saved)
{
    saved = false;
    if (!cfg.is_object())
        return cfg;
    bool changed = false;
    Config links = Config::array();
    QSet<QString> seen_params;

    for (const Config &element : links_of(cfg)) {
        if (!element.is_object())
            continue;
        const QString param = trim_text(link_param(element));

        QString text;
        bool has_text = false;
        if (const auto it = element.find("text"); it != element.end() && it->is_string()) {
            text = from_json_string(*it);
            has_text = true;
        }
        if (text.isEmpty()) {
            // An empty "text" beside a filled "url" is an older file half-way
            // through an edit: the "url" is what every reader would have copied.
            if (const auto url = element.find("url");
                url != element.end() && url->is_string() && !url->get_ref<const std::string &>().empty()) {
                text = from_json_string(*url);
                has_text = true;
                changed = true;
            }
        }

        // No version of the program maps "tessarune1" any more: an older file's
        // row for it, in any mix of case, is dropped and the file rewritten
        // rather than carried on.
        if (param.compare(QLatin1String("tessarune1"), Qt::CaseInsensitive) == 0) {
            changed = true;
            continue;
        }
        // Judged after trimming, so that a row with no param and a blank text
        // goes now rather than at the next load: loading stays a fixed point.
        if (param.isEmpty() && (!has_text || trim_text(text).isEmpty()))
            continue;

        Config link = Config::object();
        link["param"] = param.toStdString();
        link["text"] = trim_text(text).toStdString();
        links.push_back(std::move(link));
        seen_params.insert(param.toLower());
    }

    for (const Config &def : links_of(DEFAULT_CONFIG)) {
        if (!seen_params.contains(link_param(def).toLower())) {
            links.push_back(def);
            changed = true;
        }
    }

    cfg["links"] = std::move(links);

    if (!cfg.contains("send_chatbox")) {
        cfg["send_chatbox"] = false;
        changed = true;
    }

    if (changed) {
        save_config_logged(cfg);
        saved = true;
    }
    return cfg;
}

} // namespace

Config migrate_config(Config cfg)
{
    bool saved = false;
    return migrate(std::move(cfg), saved);
}

Config load_config(LoadReport *report)
{
    LoadReport local;
    LoadReport &r = report ? *report : local;
    r = {};
    ensure_dirs();
    Config stored;
    QString reason;
    switch (read_config_file(stored, &reason)) {
    case StoredFile::Ok: return migrate(std::move(stored), r.saved);
    case StoredFile::Unusable:
        // Keep the damaged file: it may hold hours of hand edits.
        if (!set_aside(reason, &r.set_aside)) {
            // Written over, it would be lost: run on the defaults unsaved.
            r.saved = true;
            return DEFAULT_CONFIG;
        }
        break;
    case StoredFile::Missing: break;
    }
    Config cfg = DEFAULT_CONFIG;
    save_config_logged(cfg);
    r.saved = true;
    return cfg;
}

namespace {

// The port as the record writes it, for log lines.
QString as_written(const Config &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// A port is a JSON integer from 1 to 65535; a number with a fraction is cut to
// its whole part and a string that holds an integer is accepted too. zero_hint
// says what to set when the port is 0.
void parse_port(const Config &doc, const char *key, const char *zero_hint, Endpoint &out)
{
    const auto it = doc.is_object() ? doc.find(key) : doc.end();
    if (!doc.is_object() || it == doc.end()) {
        out.problem = QStringLiteral("missing key \"%1\"").arg(QLatin1String(key));
        return;
    }
    const Config &value = *it;
    out.port_as_written = as_written(value);
    long long port = -1;
    bool ok = false;
    if (value.is_number_unsigned()) {
        // Above any port: kept out of range without wrapping into a signed value.
        port = static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 20));
        ok = true;
    } else if (value.is_number_integer()) {
        port = value.get<long long>();
        ok = true;
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        ok = std::isfinite(d) && std::abs(d) < 1e9;
        if (ok)
            port = static_cast<long long>(std::trunc(d));
    } else if (value.is_string()) {
        port = trim_text(QString::fromStdString(value.get<std::string>())).toLongLong(&ok, 10);
    }
    if (!ok)
        out.problem = QStringLiteral("\"%1\" is not an integer: %2")
                          .arg(QLatin1String(key), QString::fromStdString(value.dump()));
    else if (port < 0 || port > 65535)
        out.problem =
            QStringLiteral("\"%1\" is out of range (1 to 65535): %2").arg(QLatin1String(key), out.port_as_written);
    else if (port == 0)
        out.problem = QStringLiteral("\"%1\" is 0: %2").arg(QLatin1String(key), QLatin1String(zero_hint));
    else
        out.port = static_cast<quint16>(port);
}

// The host is checked before the port: its problem is the one reported.
Endpoint parse_endpoint(const Config &doc, const char *host_key, const char *port_key, const char *zero_hint)
{
    Endpoint out;
    parse_port(doc, port_key, zero_hint, out);
    const auto it = doc.is_object() ? doc.find(host_key) : doc.end();
    if (!doc.is_object() || it == doc.end())
        out.problem = QStringLiteral("missing key \"%1\"").arg(QLatin1String(host_key));
    else if (!it->is_string())
        out.problem = QStringLiteral("\"%1\" is not a string: %2")
                          .arg(QLatin1String(host_key), QString::fromStdString(it->dump()));
    else
        out.host = QString::fromStdString(it->get<std::string>());
    return out;
}

const char *mode_name(OscQueryMode mode)
{
    switch (mode) {
    case OscQueryMode::Always: return "always";
    case OscQueryMode::Never: return "never";
    case OscQueryMode::Auto: break;
    }
    return "auto";
}

void write_endpoint(const Endpoint &next, const Endpoint &was, const char *host_key, const char *port_key, Config &doc)
{
    if (next.host != was.host)
        doc[host_key] = next.host.toStdString();
    if (next.port != was.port)
        doc[port_key] = next.port;
}

void write_links(const QList<Link> &next, const QList<Link> &was, Config &doc)
{
    Config &links = doc["links"];
    if (!links.is_array())
        links = Config::array();
    const auto fresh = [](const Link &link) {
        Config element = Config::object();
        element["param"] = link.param.toStdString();
        element["text"] = link.text.toStdString();
        return element;
    };
    // was has one entry per element of links.
    if (next.size() == was.size()) {
        // An edited row is written in the current form, the others stay as they are.
        for (qsizetype i = 0; i < next.size(); ++i)
            if (next[i] != was[i])
                links[static_cast<std::size_t>(i)] = fresh(next[i]);
        return;
    }
    // Rows added or removed: a row that is still there keeps its element.
    Config rebuilt = Config::array();
    std::vector<bool> used(static_cast<std::size_t>(was.size()), false);
    for (const Link &link : next) {
        qsizetype found = -1;
        for (qsizetype j = 0; j < was.size() && found < 0; ++j)
            if (!used[static_cast<std::size_t>(j)] && was[j] == link)
                found = j;
        if (found < 0) {
            rebuilt.push_back(fresh(link));
            continue;
        }
        used[static_cast<std::size_t>(found)] = true;
        rebuilt.push_back(links[static_cast<std::size_t>(found)]);
    }
    links = std::move(rebuilt);
}

} // namespace

Settings parse_settings(const Config &doc)
{
    Settings s;
    s.enabled = read_bool(doc, "enabled", true);
    s.run_at_login = read_bool(doc, "run_at_login", true);
    s.send_chatbox = read_bool(doc, "send_chatbox", false);
    for (const Config &link : links_of(doc))
        s.links.append({link_param(link), link_text(link)});
    s.send =
        parse_endpoint(doc, "vrc_in_ip", "vrc_in_port", "set the port the VR client listens on (9000 unless changed)");
    s.listen =
        parse_endpoint(doc, "vrc_out_ip", "vrc_out_port", "set the port the VR client sends to (9001 unless changed)");
    s.oscquery = config_oscquery_mode(doc, &s.oscquery_problem);
    return s;
}

void write_settings(const Settings &settings, Config &doc)
{
    if (!doc.is_object())
        doc = Config::object();
    const Settings was = parse_settings(doc);
    // operator[] keeps a key where it is and appends a missing one.
    const auto write_switch = [&doc](const char *key, bool next, bool before) {
        if (next != before)
            doc[key] = next;
    };
    write_switch("enabled", settings.enabled, was.enabled);
    write_switch("send_chatbox", settings.send_chatbox, was.send_chatbox);
    write_switch("run_at_login", settings.run_at_login, was.run_at_login);
    if (settings.links != was.links)
        write_links(settings.links, was.links, doc);
    write_endpoint(settings.send, was.send, "vrc_in_ip", "vrc_in_port", doc);
    write_endpoint(settings.listen, was.listen, "vrc_out_ip", "vrc_out_port", doc);
    if (settings.oscquery != was.oscquery)
        doc["oscquery"] = mode_name(settings.oscquery);
}

bool store_settings(const Settings &settings, Config &document, QString *error)
{
    Config next = document;
    // The dialog shows every switch, so its save writes every one, even one
    // the file left to its fallback.
    for (const auto &[key, value] :
         {std::pair{"enabled", settings.enabled}, std::pair{"send_chatbox", settings.send_chatbox},
          std::pair{"run_at_login", settings.run_at_login}}) {
        if (const auto it = next.find(key); it == next.end() || !it->is_boolean())
            next[key] = value;
    }
    write_settings(settings, next);
    if (!save_config(next, error))
        return false;
    document = std::move(next);
    return true;
}

} // namespace tessarune
