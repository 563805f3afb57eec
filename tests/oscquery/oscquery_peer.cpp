// The OSCQuery parts of Tessarune in one small program, for the tests in
// this folder: listens for OSC on a free port, serves the tree of the links
// given, advertises both services, looks for the VR client, and answers every
// true avatar parameter with a reset to the VR client it found. One line per
// event on stdout; "quit" (or the end of stdin) stops it with a goodbye.
//   oscquery_peer [--label NAME] PARAM...

#include "osc/osc_codec.h"
#include "osc/oscquery/mdns_responder.h"
#include "osc/oscquery/oscquery_server.h"
#include "osc/oscquery/vr_client_discovery.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

using namespace tessarune;

namespace {

void say(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString label;
    if (args.size() >= 2 && args[0] == QStringLiteral("--label")) {
        label = args[1];
        args = args.mid(2);
    }

    QUdpSocket osc_in;
    if (!osc_in.bind(QHostAddress::LocalHost, 0)) {
        say(QStringLiteral("error cannot listen for OSC"));
        return 1;
    }
    std::vector<oscquery::Parameter> params;
    for (const QString &p : args)
        params.push_back({p.toStdString(), "text of " + p.toStdString()});

    OscQueryServer http;
    QString error;
    if (!http.listen(QHostAddress::LocalHost, 0, &error)) {
        say(QStringLiteral("error ") + error);
        return 1;
    }
    http.set_tree(oscquery::build_tree(params));

    MdnsResponder responder(QStringLiteral("Tessarune"), QHostAddress::LocalHost,
                            {{"_oscjson._tcp", http.port(), {"txtvers=1"}}, {"_osc._udp", osc_in.localPort(), {"txtvers=1"}}});
    if (!label.isEmpty())
        responder.set_instance_label(label);
    auto publish_host_info = [&] {
        http.set_host_info({responder.instance_label().toStdString(), "127.0.0.1", osc_in.localPort()});
    };
    publish_host_info();

    VrClientDiscovery discovery;
    QHostAddress vr_ip;
    quint16 vr_port = 0;
    QObject::connect(&responder, &MdnsResponder::announced, [&](const QString &name) {
        publish_host_info();
        discovery.ignore_label(name);
        say(QStringLiteral("announced %1 osc %2 http %3").arg(name).arg(osc_in.localPort()).arg(http.port()));
    });
    QObject::connect(&responder, &MdnsResponder::renamed, [&](const QString &from, const QString &to) {
        say(QStringLiteral("renamed %1 %2").arg(from, to));
    });
    QObject::connect(&discovery, &VrClientDiscovery::found, [&](const QString &name, const QHostAddress &ip, quint16 port) {
        vr_ip = ip;
        vr_port = port;
        say(QStringLiteral("found %1 %2 %3").arg(name, ip.toString()).arg(port));
    });
    QObject::connect(&discovery, &VrClientDiscovery::lost, [&](const QString &name) {
        vr_port = 0;
        say(QStringLiteral("lost %1").arg(name));
    });
    QObject::connect(&osc_in, &QUdpSocket::readyRead, [&] {
        while (osc_in.hasPendingDatagrams()) {
            const QByteArray d = osc_in.receiveDatagram(65536).data();
            std::vector<osc::Message> messages;
            if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(d.constData()), static_cast<std::size_t>(d.size()), messages))
                continue;
            for (const osc::Message &m : messages) {
                say(QStringLiteral("osc ") + QString::fromStdString(osc::to_debug_string(m)));
                if (vr_port && m.address.starts_with("/avatar/parameters/") && m.args.size() == 1 && osc::is_truthy(m.args[0])) {
                    const auto reset = osc::encode_message(m.address, {osc::Value{false}});
                    osc_in.writeDatagram(reinterpret_cast<const char *>(reset.data()), static_cast<qint64>(reset.size()), vr_ip, vr_port);
                }
            }
        }
    });

    if (!responder.start(&error) || !discovery.start(&error)) {
        say(QStringLiteral("error ") + error);
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 || QByteArray(buf, static_cast<qsizetype>(n)).contains("quit")) {
            input.setEnabled(false);
            responder.stop();
            say(QStringLiteral("stopped"));
            app.quit();
        }
    });
    return app.exec();
}
