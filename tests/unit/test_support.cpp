#include "test_support.h"

#include "base/log.h"
#include "base/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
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
        if ((i.flags() & QNetworkInterface::IsUp) && !(i.flags() & QNetworkInterface::IsLoopBack)
            && !i.name().startsWith(QLatin1String(TEST_LINK_PREFIX)))
            return false;
    }
    return true;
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
    while (!socket.hasPendingDatagrams() && timer.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        socket.waitForReadyRead(5);
    }
    if (!socket.hasPendingDatagrams())
        return std::nullopt;
    const QNetworkDatagram d = socket.receiveDatagram();
    std::vector<osc::Message> out;
    if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(d.data().constData()),
                            static_cast<std::size_t>(d.data().size()), out)
        || out.size() != 1)
        return std::nullopt;
    return out.front();
}

OscPeer::OscPeer()
{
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
