#include "osc/osc_worker.h"

#include "config/log.h"
#include "config/text.h"
#include "osc/clipboard_bridge.h"
#include "osc/heap_trim.h"
#include "osc/osc_dispatcher.h"
#include "osc/osc_sender.h"
#include "osc/osc_server.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QThread>

#include <cmath>
#include <stdexcept>

namespace tessarune {
namespace {

struct StartError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &why)
{
    throw StartError(why.toStdString());
}

const Config &require(const Config &cfg, const char *key)
{
    const auto it = cfg.find(key);
    if (it == cfg.end())
        fail(QStringLiteral("missing key \"%1\"").arg(QLatin1String(key)));
    return *it;
}

QString require_string(const Config &cfg, const char *key)
{
    const Config &value = require(cfg, key);
    if (!value.is_string())
        fail(QStringLiteral("\"%1\" is not a string: %2").arg(QLatin1String(key), QString::fromStdString(value.dump())));
    return QString::fromStdString(value.get<std::string>());
}

// A port is a JSON integer; a number with a fraction is cut to its whole part
// and a string that holds an integer is accepted too.
quint16 require_port(const Config &cfg, const char *key)
{
    const Config &value = require(cfg, key);
    long long port = -1;
    bool ok = false;
    if (value.is_number_integer()) {
        port = value.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 20))
                                          : value.get<long long>();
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
        fail(QStringLiteral("\"%1\" is not an integer: %2").arg(QLatin1String(key), QString::fromStdString(value.dump())));
    if (port < 0 || port > 65535)
        fail(QStringLiteral("\"%1\" is out of range: %2").arg(QLatin1String(key)).arg(port));
    return static_cast<quint16>(port);
}

// The port as the record writes it, for the log line.
QString as_written(const Config &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Numeric addresses as they are; host names through the resolver, IPv4 first.
QList<QHostAddress> resolve(const QString &host)
{
    QHostAddress numeric;
    if (numeric.setAddress(host))
        return {numeric};
    const QHostInfo info = QHostInfo::fromName(host);
    QList<QHostAddress> found = info.addresses();
    if (info.error() != QHostInfo::NoError || found.isEmpty())
        fail(QStringLiteral("cannot resolve \"%1\": %2").arg(host, info.errorString()));
    std::stable_partition(found.begin(), found.end(),
                          [](const QHostAddress &a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
    return found;
}

QString param_name(const QString &address)
{
    // Everything after the prefix is the name, slashes included ("FT/v2/EyeLeftX").
    const QLatin1String prefix(PARAM_PREFIX);
    if (address.startsWith(prefix))
        return address.mid(prefix.size());
    return address.mid(address.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

OscWorker::OscWorker(ConfigGetter config_getter, QObject *parent)
    : QObject(parent), _config_getter(std::move(config_getter)), clipboard_(new ClipboardBridge(this))
{
}

OscWorker::~OscWorker()
{
    stop();
    // Handlers still waiting for the GUI thread are released, queued ones are
    // dropped, running ones finish: nothing can wait on a thread that is exiting.
    clipboard_->close();
    pool_.clear();
    while (!pool_.wait_idle(std::chrono::milliseconds(100))) {
    }
}

std::shared_ptr<OscSender> OscWorker::client() const
{
    const std::lock_guard lock(client_mutex_);
    return _client;
}

void OscWorker::wait_for_handlers()
{
    // Handlers may be waiting for this (the GUI) thread to write the clipboard,
    // so serve events while waiting instead of blocking on the pool.
    while (!pool_.wait_idle(std::chrono::milliseconds(1)))
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

bool OscWorker::start()
{
    stop();
    try {
        const std::shared_ptr<const Config> cfg = _config_getter();
        if (!cfg || !cfg->is_object())
            fail(QStringLiteral("no configuration record"));

        const QString in_ip = require_string(*cfg, "vrc_in_ip");
        const quint16 in_port = require_port(*cfg, "vrc_in_port");
        const QList<QHostAddress> vr_client = resolve(in_ip);
        QString error;
        auto client = OscSender::create(vr_client.first().toString(), in_port, error);
        if (!client)
            fail(error);
        {
            const std::lock_guard lock(client_mutex_);
            _client = std::move(client);
        }

        auto dispatcher = std::make_shared<OscDispatcher>();
        for (const Config &link : config_links(*cfg)) {
            const QString name = link_param(link);
            if (!name.isEmpty())
                dispatcher->map(PARAM_PREFIX + name.toStdString());
        }
        _dispatcher = dispatcher;

        const QString out_ip = require_string(*cfg, "vrc_out_ip");
        const quint16 out_port = require_port(*cfg, "vrc_out_port");
        const QHostAddress listen_address = resolve(out_ip).first();

        auto server = std::make_unique<OscServer>(_dispatcher, SenderPolicy::for_vr_client(vr_client),
                                                  [this](std::string address, std::vector<osc::Value> args) {
                                                      submit(std::move(address), std::move(args));
                                                  });
        // Bound here, before the listener thread exists: nothing has to be
        // handed between threads to learn the result.
        const QString bind_error = server->bind(listen_address, out_port);
        if (!bind_error.isEmpty())
            fail(bind_error);
        const quint16 bound_port = server->local_port();

        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("OSC listener"));
        // The socket is closed on its own thread as that thread ends; the latch
        // tells stop() that the listener has let go of everything.
        auto closed = std::make_unique<std::latch>(1);
        OscServer *raw = server.get();
        std::latch *raw_closed = closed.get();
        connect(thread.get(), &QThread::finished, raw, [raw, raw_closed] {
            raw->shutdown();
            raw_closed->count_down();
        }, Qt::DirectConnection);
        server->moveToThread(thread.get()); // the socket, its child, moves along
        thread->start();
        server_closed_ = std::move(closed);
        _server = std::move(server);
        _thread = std::move(thread);
        listening_port_ = bound_port;

        log_info(QStringLiteral("OSC listen %1:%2 / send %3:%4")
                     .arg(out_ip)
                     .arg(bound_port)
                     .arg(in_ip, as_written(require(*cfg, "vrc_in_port"))));
        return true;
    } catch (const std::exception &e) {
        log_error(QStringLiteral("OSC start failed"), QString::fromStdString(e.what()));
        return false;
    }
}

void OscWorker::stop()
{
    if (_server && _thread) {
        _thread->quit();
        _thread->wait();
        server_closed_->wait();
    }
    _server.reset();
    _thread.reset();
    server_closed_.reset();
    listening_port_ = 0;
    _dispatcher.reset();
    const std::lock_guard lock(client_mutex_);
    _client.reset();
}

void OscWorker::submit(std::string address, std::vector<osc::Value> args)
{
    const int waiting = pending_.fetch_add(1, std::memory_order_relaxed);
    if (waiting >= MAX_PENDING_HANDLERS) {
        pending_.fetch_sub(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (waiting >= BACKLOG_WORTH_TRIMMING)
        backlog_.store(true, std::memory_order_relaxed);
    const bool queued = pool_.submit([this, address = std::move(address), args = std::move(args)] {
        _handle_param_change(QString::fromStdString(address), args);
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1 && backlog_.exchange(false))
            platform::release_free_heap();
    });
    if (!queued) { // only while the worker is being destroyed
        pending_.fetch_sub(1, std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void OscWorker::_handle_param_change(const QString &address, const std::vector<osc::Value> &args)
{
    const std::shared_ptr<const Config> cfg = _config_getter();
    if (!cfg || !config_enabled(*cfg))
        return;
    try {
        const QString name = param_name(address);
        const osc::Value value = args.empty() ? osc::Value(int32_t{0}) : args.front();
        if (!osc::is_truthy(value))
            return;

        // The record may have changed since the table was mapped; when several
        // links share the param, the last one wins.
        const Config *match = nullptr;
        for (const Config &link : config_links(*cfg)) {
            const QString param = link_param(link);
            if (!param.isEmpty() && param == name)
                match = &link;
        }
        if (!match)
            return;
        const QString text = trim_text(link_text(*match));
        if (text.isEmpty())
            return;

        if (!clipboard_->write(text))
            return; // the program is exiting
        log_info(QStringLiteral("Copied by OSC: ") + name + QStringLiteral(" -> ") + text);

        const std::shared_ptr<OscSender> sender = client();
        QString error;
        if (sender && config_send_chatbox(*cfg) && !sender->send_chatbox(text, error))
            throw std::runtime_error("cannot send the chatbox announcement: " + error.toStdString());
        if (sender && !sender->send_reset(name, error))
            throw std::runtime_error("cannot send the reset of " + name.toStdString() + ": " + error.toStdString());
    } catch (const std::exception &e) {
        log_error(QStringLiteral("Parameter change handling error"), QString::fromStdString(e.what()));
    }
}

} // namespace tessarune
