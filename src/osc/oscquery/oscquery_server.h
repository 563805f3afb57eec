#pragma once
// The OSCQuery HTTP server: answers GET requests for the address tree and
// HOST_INFO on one TCP port. Plain QTcpServer: the requests are a handful of
// tiny GETs, so a full HTTP stack is not worth a dependency the Windows build
// would have to carry.

#include "config/settings.h"
#include "osc/oscquery/oscquery_http.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <vector>

class QTcpServer;

namespace tessarune {

class OscQueryServer : public QObject
{
    Q_OBJECT

public:
    // Connections beyond this many are answered 503 and closed.
    static constexpr int MAX_CONNECTIONS = 16;
    // A request whose head has not arrived by then is answered 408.
    static constexpr int REQUEST_TIMEOUT_MS = 5000;

    explicit OscQueryServer(QObject *parent = nullptr);
    ~OscQueryServer() override;

    // port 0: any free port. False with error set when it cannot listen.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    void close();
    quint16 port() const;
    int open_connections() const { return connections_; }

    void set_tree(oscquery::Json tree) { tree_ = std::move(tree); }
    void set_host_info(oscquery::HostInfo info) { info_ = std::move(info); }
    const oscquery::Json &tree() const { return tree_; }

    // The tree's parameters from the links of a record: every link the
    // listener maps (a non-empty name without control characters), each
    // name once (the first link's text).
    static std::vector<oscquery::Parameter> parameters_from_links(const QList<Link> &links);

private:
    void accept_pending();

    QTcpServer *server_ = nullptr; // child of this
    oscquery::Json tree_ = oscquery::build_tree({});
    oscquery::HostInfo info_;
    int connections_ = 0;
};

} // namespace tessarune
