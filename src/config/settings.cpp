// The typed settings and the stored document: the defaults, the parser and
// the writer. The switches are described once, in SWITCHES.

#include "config/settings.h"

#include "base/text.h"
#include "config/document_values.h"
#include "default_links.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace tessarune {
namespace {

using document::from_json_string;
using document::link_param;
using document::links_of;

// The on/off settings as the document stores them, in the order of the
// default file, which stored files keep. A switch that the document lacks,
// or holds as another type, reads as its initial value in Settings.
struct Switch
{
    const char *key;
    bool Settings::*member;
};
constexpr std::array<Switch, 3> SWITCHES{{
    {"enabled", &Settings::enabled},
    {"run_at_login", &Settings::run_at_login},
    {"send_chatbox", &Settings::send_chatbox},
}};
// The order in which a save adds the switches a document lacks: the settings
// dialog's, top to bottom. Files saved that way have them so.
constexpr std::array<std::size_t, 3> ADDED_IN_ORDER{0, 2, 1};

bool fallback_of(const Switch &sw)
{
    static const Settings initial;
    return initial.*sw.member;
}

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
    for (const Switch &sw : SWITCHES)
        cfg[sw.key] = fallback_of(sw);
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

bool read_switch(const Config &doc, const Switch &sw)
{
    if (!doc.is_object())
        return fallback_of(sw);
    const auto it = doc.find(sw.key);
    return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback_of(sw);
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

const Config DEFAULT_CONFIG = make_default_config();

Settings parse_settings(const Config &doc)
{
    Settings s;
    for (const Switch &sw : SWITCHES)
        s.*sw.member = read_switch(doc, sw);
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
    for (const std::size_t i : ADDED_IN_ORDER) {
        const Switch &sw = SWITCHES[i];
        if (settings.*sw.member != was.*sw.member)
            doc[sw.key] = settings.*sw.member;
    }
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
    if (!next.is_object())
        next = Config::object();
    for (const std::size_t i : ADDED_IN_ORDER) {
        const Switch &sw = SWITCHES[i];
        if (const auto it = next.find(sw.key); it == next.end() || !it->is_boolean())
            next[sw.key] = settings.*sw.member;
    }
    write_settings(settings, next);
    if (!save_config(next, error))
        return false;
    document = std::move(next);
    return true;
}

} // namespace tessarune
