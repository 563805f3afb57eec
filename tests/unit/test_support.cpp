/*
 * Gives unit tests a throwaway home, a simulated VR client and small helpers for files, ports and
 * sockets. A TempHome redirects the environment first and computes the program's paths second, so
 * later path lookups land in its folder. VrClientTree serves a parameter tree over HTTP on a port
 * the system picks, then advertises that port by multicast DNS. OscPeer is a bound UDP socket with
 * its own home: aim() writes its port into a record, and receive_message() waits on such a socket
 * and decodes what arrives.
 */
#include "test_support.h"

#include "base/log.h"
#include "base/paths.h"
#include "osc/oscquery/avatar_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QUdpSocket>

#include <algorithm>

namespace tessarune::test {

TempHome::TempHome()
{
    QDir(dir_.path()).mkpath(QStringLiteral("appdata"));
    QDir(dir_.path()).mkpath(QStringLiteral("home/.config"));
    qputenv("APPDATA", appdata().toUtf8());
    qputenv("HOME", (dir_.path() + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", xdg_config_home().toUtf8());
    // Has to follow the qputenv calls, since the paths are worked out from these variables.
    init_paths();
}

TempHome::~TempHome()
{
    // The log keeps its file open; let go of it before the folder disappears.
    shutdown_logging();
}

QString TempHome::appdata() const
{
    return dir_.path() + QStringLiteral("/appdata");
}

QString TempHome::xdg_config_home() const
{
    return dir_.path() + QStringLiteral("/home/.config");
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as failure too, not just a file that cannot be opened.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

std::string J(std::string json)
{
    std::replace(json.begin(), json.end(), '\'', '"');
    return json;
}

bool only_loopback_network()
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        // An interface that is down is ignored: eth0 fails the check only while it is up, and an
        // up link named tsr-a passes by its prefix.
        if ((i.flags() & QNetworkInterface::IsUp) && !(i.flags() & QNetworkInterface::IsLoopBack)
            && !i.name().startsWith(QLatin1String(TEST_LINK_PREFIX)))
            return false;
    }
    return true;
}

namespace {

oscquery::Json vr_client_tree(const std::vector<std::string> &params)
{
    // CONTENTS starts as an explicit empty object, so an avatar without parameters still has a
    // node to list, not a null.
    oscquery::Json parameters = {
        {"FULL_PATH", "/avatar/parameters"}, {"ACCESS", 0}, {"CONTENTS", oscquery::Json::object()}};
    for (const std::string &p : params)
        parameters["CONTENTS"][p] = {{"FULL_PATH", "/avatar/parameters/" + p}, {"TYPE", "T"}, {"ACCESS", 3}};
    const oscquery::Json input = {{"FULL_PATH", "/chatbox/input"}, {"TYPE", "sTT"}, {"ACCESS", 2}};
    return {{"FULL_PATH", "/"},
            {"ACCESS", 0},
            {"CONTENTS",
             {{"chatbox", {{"FULL_PATH", "/chatbox"}, {"CONTENTS", {{"input", input}}}}},
              {"avatar", {{"FULL_PATH", "/avatar"}, {"CONTENTS", {{"parameters", parameters}}}}}}}};
}

} // namespace

VrClientTree::VrClientTree(const std::vector<std::string> &params)
{
    set_params(params);
}

bool VrClientTree::start(QString *error)
{
    if (!http_.listen(QHostAddress::LocalHost, 0, error))
        return false;
    // Known only after listen(), which was given port 0. It is kept because reopen_http() must
    // return to the number already advertised.
    http_port_ = http_.port();
    http_.set_host_info({"VR", "127.0.0.1", free_udp_port()});
    responder_ = std::make_unique<MdnsResponder>(
        QStringLiteral("VR-Client"), QHostAddress(QHostAddress::LocalHost),
        std::vector<MdnsResponder::Service>{{"_oscjson._tcp", http_port_, {"txtvers=1"}}});
    return responder_->start(error);
}

void VrClientTree::set_params(const std::vector<std::string> &params)
{
    http_.set_tree(vr_client_tree(params));
}

std::vector<std::string> tree_bool_params(const QByteArray &body)
{
    // Parsing with exceptions off turns a malformed body into a discarded value instead of a
    // throw. The marker text keeps "no list" apart from an empty list of parameters.
    return avatar_bool_params(nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false))
        .value_or(std::vector<std::string>{"(no /avatar/parameters)"});
}

std::optional<int> mdns_sockets_of_this_process()
{
    // Under Wine /proc is Linux's, but the sockets belong to wineserver.
    if (QSysInfo::kernelType() != QLatin1String("linux"))
        return std::nullopt;
    QFile table(QStringLiteral("/proc/self/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    QSet<QString> ours;
    for (const QFileInfo &fd :
         QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        // A socket's link ends in something like socket:[48213]; cutting at the bracket and
        // dropping the last character leaves the inode, 48213.
        if (target.contains(QLatin1String("socket:[")))
            ours.insert(target.section(QLatin1Char('['), 1).chopped(1));
    }
    int count = 0;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(QLatin1Char(' '));
        // Field 1 is the local address and port in hex, so 00000000:14E9 means port 5353; field 9
        // is the inode. The table covers the whole network namespace, hence the match against this
        // process's own sockets.
        if (fields.size() > 9 && fields[1].section(QLatin1Char(':'), 1).toUInt(nullptr, 16) == 5353
            && ours.contains(fields[9]))
            ++count;
    }
    return count;
}

quint16 free_udp_port()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

std::optional<osc::Message> receive_message(QUdpSocket &socket, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    // Alternates short turns of the event loop and the socket, so handlers on this thread keep
    // running. A datagram already queued is taken without waiting.
    while (!socket.hasPendingDatagrams() && timer.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        socket.waitForReadyRead(5);
    }
    if (!socket.hasPendingDatagrams())
        return std::nullopt;
    const QNetworkDatagram d = socket.receiveDatagram();
    std::vector<osc::Message> out;
    // One datagram can be a bundle that decodes to several messages, which is refused like a
    // malformed one.
    if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(d.data().constData()),
                            static_cast<std::size_t>(d.data().size()), out)
        || out.size() != 1)
        return std::nullopt;
    return out.front();
}

OscPeer::OscPeer()
{
    // The home_ member is already built when this body runs, so the log opens inside the temporary
    // home.
    setup_logging();
    bind(QHostAddress::LocalHost, 0);
}

void OscPeer::aim(Config &cfg, quint16 listen_port) const
{
    cfg["vrc_in_ip"] = "127.0.0.1";
    cfg["vrc_in_port"] = localPort();
    cfg["vrc_out_ip"] = "127.0.0.1";
    cfg["vrc_out_port"] = listen_port;
}

} // namespace tessarune::test
