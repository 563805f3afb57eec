#include "config/config_store.h"

#include "config/atomic_file.h"
#include "config/log.h"
#include "config/paths.h"
#include "config/text.h"
#include "default_links.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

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

QString &injected_save_failure()
{
    static QString description;
    return description;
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

// Renames the unusable config_file() aside and says so in the log. Returns the
// new file name, or an empty string when the rename failed (also logged).
QString set_aside(const QString &reason)
{
    const QString aside = set_aside_name();
    // QDir::rename moves a dangling symbolic link itself, where QFile::rename
    // would first look for the file it points to.
    if (!QDir().rename(config_file(), aside)) {
        log_error(QStringLiteral("Failed to set aside damaged config"),
                  QStringLiteral("%1: %2; cannot rename it to %3").arg(config_file(), reason, aside));
        return {};
    }
    const QString name = QFileInfo(aside).fileName();
    log_warning(QStringLiteral("Config set aside as %1: %2").arg(name, reason), {});
    return name;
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

bool config_bool(const Config &cfg, const char *key, bool fallback)
{
    if (!cfg.is_object())
        return fallback;
    const auto it = cfg.find(key);
    return it != cfg.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

const Config &config_links(const Config &cfg)
{
    static const Config empty = Config::array();
    if (!cfg.is_object())
        return empty;
    const auto it = cfg.find("links");
    return it != cfg.end() && it->is_array() ? *it : empty;
}

QString link_param(const Config &link)
{
    if (!link.is_object())
        return {};
    const auto it = link.find("param");
    return it != link.end() && it->is_string() ? from_json_string(*it) : QString();
}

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

void set_save_failure_for_testing(const QString &description)
{
    injected_save_failure() = description;
}

bool save_config(const Config &cfg, QString *error)
{
    if (!injected_save_failure().isEmpty()) {
        if (error)
            *error = injected_save_failure();
        return false;
    }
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
    if (read_config_file(ignored, &reason) == StoredFile::Unusable && set_aside(reason).isEmpty()) {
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

    for (const Config &element : config_links(cfg)) {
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

    for (const Config &def : config_links(DEFAULT_CONFIG)) {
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
        r.set_aside = set_aside(reason);
        if (r.set_aside.isEmpty()) {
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

} // namespace tessarune
