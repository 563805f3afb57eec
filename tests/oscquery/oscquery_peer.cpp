// The OSCQuery parts of Tessarune in one small program, for the tests in
// this folder: listens for OSC on a free port, serves the tree of the links
// given, advertises both services, looks for the VR client, and answers every
// true avatar parameter with a reset to the VR client it found. One line per
// event on stdout; "quit" (or the end of stdin) stops it with a goodbye.
//   oscquery_peer [--label NAME] PARAM...

#include "osc/osc_codec.h"
#include "osc/oscquery/oscquery_service.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

using namespace tessarune;

namespace {

// Flushed line by line, so that a test reading through a pipe sees each event when it happens.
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
    // A lone "--label" without a name is taken as a parameter.
    if (args.size() >= 2 && args[0] == QStringLiteral("--label")) {
        label = args[1];
        args = args.mid(2);
    }

    QUdpSocket osc_in;
    // Port 0 lets the system choose a free one; localPort() gives the real number afterwards.
    if (!osc_in.bind(QHostAddress::LocalHost, 0)) {
        say(QStringLiteral("error cannot listen for OSC"));
        return 1;
    }
    Config cfg = Config::object();
    cfg["links"] = Config::array();
    // PARAM "Foo" becomes a link with param "Foo" and text "text of Foo", which parse_settings()
    // below turns into the links to advertise.
    for (const QString &p : args)
        cfg["links"].push_back(Config{{"param", p.toStdString()}, {"text", "text of " + p.toStdString()}});

    OscQueryService service;
    QString error;
    QHostAddress vr_ip;
    // 0 means that no VR client is known, and no reset is sent then.
    quint16 vr_port = 0;
    // The handlers are connected before discover() and advertise() run, so nothing they report is
    // missed. They capture main()'s locals by reference, which live until the event loop has
    // ended.
    QObject::connect(&service, &OscQueryService::announced, [&](const QString &name) {
        say(QStringLiteral("announced %1 osc %2 http %3").arg(name).arg(osc_in.localPort()).arg(service.http_port()));
    });
    QObject::connect(&service, &OscQueryService::renamed, [&](const QString &from, const QString &to) {
        say(QStringLiteral("renamed %1 %2").arg(from, to));
    });
    QObject::connect(&service, &OscQueryService::vr_client_found,
                     [&](const QString &name, const QHostAddress &ip, quint16 port) {
                         // The client found last replaces an earlier one as the target of the
                         // resets.
                         vr_ip = ip;
                         vr_port = port;
                         say(QStringLiteral("found %1 %2 %3").arg(name, ip.toString()).arg(port));
                         say(QStringLiteral("log ") + vr_client_found_line(name, ip, port));
                     });
    QObject::connect(&service, &OscQueryService::vr_client_lost, [&](const QString &name) {
        // Enough to stop the resets: vr_ip is read only while the port is not 0.
        vr_port = 0;
        say(QStringLiteral("lost %1").arg(name));
    });
    QObject::connect(&osc_in, &QUdpSocket::readyRead, [&] {
        // Drained completely, because readyRead is not emitted again for datagrams that were
        // already waiting.
        while (osc_in.hasPendingDatagrams()) {
            const QByteArray d = osc_in.receiveDatagram(65536).data();
            std::vector<osc::Message> messages;
            // A datagram that does not decode is dropped whole, and the next one is read.
            if (!osc::decode_packet(reinterpret_cast<const uint8_t *>(d.constData()),
                                    static_cast<std::size_t>(d.size()), messages))
                continue;
            for (const osc::Message &m : messages) {
                say(QStringLiteral("osc ") + QString::fromStdString(osc::to_debug_string(m)));
                // Only a single true value is answered. The reset itself carries false, so one
                // that came back would not start a loop.
                if (vr_port && m.address.starts_with("/avatar/parameters/") && m.args.size() == 1
                    && osc::is_truthy(m.args[0])) {
                    const auto reset = osc::encode_message(m.address, {osc::Value{false}});
                    // Sent from the listening socket, so the VR client sees the OSC port as the
                    // sender.
                    osc_in.writeDatagram(reinterpret_cast<const char *>(reset.data()),
                                         static_cast<qint64>(reset.size()), vr_ip, vr_port);
                }
            }
        }
    });

    // advertise() runs only when discover() succeeded, so error tells of the step that failed.
    if (!service.discover(QHostAddress::LocalHost, &error)
        || !service.advertise(QHostAddress::LocalHost, osc_in.localPort(), parse_settings(cfg).links, &error, label)) {
        say(QStringLiteral("error ") + error);
        return 1;
    }
    say(QStringLiteral("log ")
        + oscquery_listen_line(QStringLiteral("127.0.0.1"), osc_in.localPort(), 9001, service.instance_name(),
                               QStringLiteral("127.0.0.1"), 9000));

    // Lets the event loop watch stdin, where a blocking read would hold up the network.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // 0 is the end of input and a negative count a failed read; both stop the program, as does
        // "quit" anywhere in the bytes read.
        if (n <= 0 || QByteArray(buf, static_cast<qsizetype>(n)).contains("quit")) {
            // At the end of input the descriptor stays readable, so the notifier would keep
            // firing.
            input.setEnabled(false);
            service.stop_advertising();
            say(QStringLiteral("stopped"));
            app.quit();
        }
    });
    return app.exec();
}
