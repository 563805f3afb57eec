#include "osc/oscquery/vr_client_discovery.h"

#include "osc/oscquery/mdns_browser.h"

#include <QTcpSocket>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>

namespace tessarune {

namespace oscquery {

namespace {

using Json = nlohmann::json;

Json parse_json(const QByteArray &body)
{
    return Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

const Json *child(const Json &node, const std::string &name)
{
    if (!node.is_object())
        return nullptr;
    const auto contents = node.find("CONTENTS");
    if (contents == node.end() || !contents->is_object())
        return nullptr;
    const auto it = contents->find(name);
    return it == contents->end() ? nullptr : &*it;
}

const Json *node_at(const Json &root, std::initializer_list<const char *> path)
{
    const Json *node = &root;
    for (const char *segment : path) {
        node = child(*node, segment);
        if (!node)
            return nullptr;
    }
    return node->is_object() ? node : nullptr;
}

bool writable(const Json &node)
{
    const auto access = node.find("ACCESS");
    return access != node.end() && access->is_number_integer() && (access->get<int64_t>() & 2) != 0
           && access->get<int64_t>() <= 3 && access->get<int64_t>() >= 0;
}

// Splits an HTTP/1.x answer into its status and body; 0 when it is not one.
int split_response(const QByteArray &raw, QByteArray &body)
{
    const qsizetype head_end = raw.indexOf("\r\n\r\n");
    if (!raw.startsWith("HTTP/1.") || head_end < 0)
        return 0;
    const QList<QByteArray> status_line = raw.left(raw.indexOf("\r\n")).split(' ');
    bool ok = false;
    const int status = status_line.size() >= 2 ? status_line[1].toInt(&ok) : 0;
    if (!ok || status < 100 || status > 599)
        return 0;
    body = raw.mid(head_end + 4);
    // A Content-Length shorter than what came is honoured.
    for (const QByteArray &line : raw.left(head_end).split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.toLower().startsWith("content-length:")) {
            bool n_ok = false;
            const qint64 n = l.mid(15).trimmed().toLongLong(&n_ok);
            if (n_ok && n >= 0 && n < body.size())
                body.truncate(static_cast<qsizetype>(n));
        } else if (l.toLower().startsWith("transfer-encoding:") && l.toLower().contains("chunked")) {
            return 0; // not sent to HTTP/1.0 clients
        }
    }
    return status;
}

} // namespace

std::optional<OscTarget> judge_vr_client(const QByteArray &tree_body, const QByteArray &host_info_body,
                                         const QHostAddress &service_address, const QString &fallback_name)
{
    const Json tree = parse_json(tree_body);
    const Json info = parse_json(host_info_body);
    if (!tree.is_object() || !info.is_object())
        return std::nullopt;
    const Json *chatbox = node_at(tree, {"chatbox", "input"});
    if (!chatbox || !writable(*chatbox) || !node_at(tree, {"avatar", "parameters"}))
        return std::nullopt;

    const auto transport = info.find("OSC_TRANSPORT");
    if (transport != info.end()
        && !(
            transport->is_string()
            && QString::fromStdString(transport->get<std::string>()).compare(QStringLiteral("UDP"), Qt::CaseInsensitive)
                   == 0))
        return std::nullopt;
    const auto port = info.find("OSC_PORT");
    if (port == info.end() || !port->is_number_integer() || port->get<int64_t>() < 1 || port->get<int64_t>() > 65535)
        return std::nullopt;

    OscTarget target;
    target.port = static_cast<quint16>(port->get<int64_t>());
    target.ip = service_address;
    const auto ip = info.find("OSC_IP");
    if (ip != info.end() && ip->is_string()) {
        const QHostAddress given(QString::fromStdString(ip->get<std::string>()));
        if (given.isNull() || given.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        if (given != QHostAddress(QHostAddress::AnyIPv4)) {
            if (!given.isLoopback() && given != service_address)
                return std::nullopt;
            target.ip = given;
        }
    }
    const auto name = info.find("NAME");
    target.name = name != info.end() && name->is_string() && !name->get<std::string>().empty()
                      ? QString::fromStdString(name->get<std::string>()).left(64)
                      : fallback_name;
    return target;
}

void http_get(QObject *parent, const QHostAddress &address, quint16 port, const QByteArray &target,
              std::function<void(int status, QByteArray body)> done)
{
    auto *socket = new QTcpSocket(parent);
    auto buffer = std::make_shared<QByteArray>();
    auto finished = std::make_shared<bool>(false);
    auto finish = [socket, buffer, finished, done](bool ok) {
        if (*finished)
            return;
        *finished = true;
        QByteArray body;
        const int status = ok ? split_response(*buffer, body) : 0;
        socket->abort();
        socket->deleteLater();
        done(status, status ? body : QByteArray());
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [socket, target, address, port] {
        const QByteArray request = "GET " + target + " HTTP/1.0\r\nHost: " + address.toString().toLatin1() + ":"
                                   + QByteArray::number(port) + "\r\nAccept: application/json\r\n\r\n";
        socket->write(request);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, finished, finish] {
        if (*finished)
            return;
        buffer->append(socket->readAll());
        if (buffer->size() > MAX_BODY + 16 * 1024)
            finish(false);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer, finished, finish] {
        if (*finished)
            return;
        if (socket->isOpen())
            buffer->append(socket->readAll());
        finish(buffer->size() <= MAX_BODY + 16 * 1024);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [socket, buffer, finished, finish](QAbstractSocket::SocketError e) {
                         if (*finished)
                             return;
                         if (e == QAbstractSocket::RemoteHostClosedError) {
                             if (socket->isOpen())
                                 buffer->append(socket->readAll());
                             finish(buffer->size() <= MAX_BODY + 16 * 1024);
                         } else {
                             finish(false);
                         }
                     });
    QTimer::singleShot(FETCH_TIMEOUT_MS, socket, [finish] { finish(false); });
    socket->connectToHost(address, port);
}

} // namespace oscquery

VrClientDiscovery::VrClientDiscovery(const QHostAddress &local, QObject *parent) : QObject(parent)
{
    browser_ = new MdnsBrowser("_oscjson._tcp", local, this);
    connect(browser_, &MdnsBrowser::resolved, this, &VrClientDiscovery::examine);
    connect(browser_, &MdnsBrowser::removed, this, [this](const QString &label) {
        const auto it = found_.find(label);
        if (it == found_.end())
            return;
        const QString name = it->second;
        found_.erase(it);
        emit lost(name);
    });
}

VrClientDiscovery::~VrClientDiscovery() = default;

bool VrClientDiscovery::start(QString *error)
{
    stop();
    return browser_->start(error);
}

void VrClientDiscovery::stop()
{
    ++generation_;
    browser_->stop();
    found_.clear();
}

void VrClientDiscovery::examine(const QString &label, const QHostAddress &address, quint16 port)
{
    if (ignored_.count(label))
        return;
    const quint64 generation = generation_;
    oscquery::http_get(this, address, port, "/", [this, generation, label, address, port](int status, QByteArray tree) {
        if (generation != generation_ || status != 200)
            return;
        oscquery::http_get(this, address, port, "/?HOST_INFO",
                           [this, generation, label, address, tree](int info_status, QByteArray info) {
                               if (generation != generation_ || info_status != 200)
                                   return;
                               const auto target = oscquery::judge_vr_client(tree, info, address, label);
                               if (!target)
                                   return;
                               found_[label] = target->name;
                               emit found(target->name, target->ip, target->port);
                           });
    });
}

} // namespace tessarune
