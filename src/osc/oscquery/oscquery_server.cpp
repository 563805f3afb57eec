/*
 * Moves bytes between TCP sockets and the request functions of oscquery_http. Each accepted socket
 * collects its request head in a buffer of its own until parse_request finds it complete or bad,
 * gets at most one answer and is then disconnected. A flag shared by the socket's handlers keeps
 * the read and timeout paths from both answering. Tree and host info are read only when the answer
 * is built, so a tree replaced meanwhile is the one served.
 */
#include "osc/oscquery/oscquery_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <set>

namespace tessarune {

namespace {

// The worker never maps a param with a control character (C0, DEL or C1):
// the tree lists only what answers.
bool maps(const QString &param)
{
    return !param.isEmpty() && std::none_of(param.begin(), param.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    });
}

} // namespace

OscQueryServer::OscQueryServer(QObject *parent) : QObject(parent)
{
    server_ = new QTcpServer(this);
    server_->setMaxPendingConnections(MAX_CONNECTIONS);
    connect(server_, &QTcpServer::newConnection, this, &OscQueryServer::accept_pending);
}

OscQueryServer::~OscQueryServer() = default;

bool OscQueryServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    close();
    if (!server_->listen(address, port)) {
        *error = server_->errorString();
        return false;
    }
    return true;
}

// Only stops accepting: sockets already taken are children of this object and run on to their
// answer or timeout.
void OscQueryServer::close()
{
    server_->close();
}

quint16 OscQueryServer::port() const
{
    // serverPort() gives the port the system chose when listen() was asked for port 0.
    return server_->isListening() ? server_->serverPort() : 0;
}

std::vector<oscquery::Parameter> OscQueryServer::parameters_from_links(const QList<Link> &links)
{
    std::vector<oscquery::Parameter> out;
    std::set<std::string> seen;
    for (const Link &link : links) {
        if (!maps(link.param))
            continue;
        const std::string name = link.param.toStdString();
        if (!seen.insert(name).second)
            continue;
        out.push_back({name, link.text.toStdString()});
    }
    return out;
}

void OscQueryServer::accept_pending()
{
    while (QTcpSocket *socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto finish = [socket](const oscquery::Response &response, bool head_only) {
            const std::string bytes = oscquery::serialize(response, head_only);
            socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
            // Closes only after the queued answer has been sent, unlike abort().
            socket->disconnectFromHost();
        };
        // Checked before the counter is raised, so a refused socket takes no slot and has nothing
        // to give back.
        if (connections_ >= MAX_CONNECTIONS) {
            finish(oscquery::error_response(503), false);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        ++connections_;
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        auto buffer = std::make_shared<QByteArray>();
        auto done = std::make_shared<bool>(false);
        // Tied to destruction rather than to disconnected(), so each counted socket gives its slot
        // back once, whichever way it ends.
        connect(socket, &QObject::destroyed, this, [this] { --connections_; });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(timer, &QTimer::timeout, socket, [finish, done] {
            if (*done)
                return;
            *done = true;
            finish(oscquery::error_response(408), false);
        });
        // A client that never reads its answer is dropped as well.
        QTimer::singleShot(REQUEST_TIMEOUT_MS * 2, socket, [socket] {
            // Fires 10 s after the socket was accepted, 5 s after the 408 would have gone out.
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, finish, done] {
            if (*done) {
                if (socket->isOpen())
                    socket->readAll(); // the body of a request already answered
                return;
            }
            // Never holds more than 8193 bytes: the one byte above the limit tells a head of
            // exactly 8192 bytes from a longer one. The head is parsed from its start again on
            // each arrival.
            buffer->append(socket->read(static_cast<qint64>(oscquery::MAX_REQUEST_HEAD) + 1 - buffer->size()));
            oscquery::Request request;
            const oscquery::ParseResult parsed =
                oscquery::parse_request(buffer->constData(), static_cast<std::size_t>(buffer->size()), request);
            if (parsed.status == oscquery::ParseStatus::Incomplete)
                return;
            *done = true;
            if (parsed.status == oscquery::ParseStatus::Bad)
                finish(oscquery::error_response(parsed.http_status), false);
            else
                finish(oscquery::answer(request, tree_, info_), request.method == "HEAD");
        });
        timer->start(REQUEST_TIMEOUT_MS);
    }
}

} // namespace tessarune
