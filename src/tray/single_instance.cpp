#include "tray/single_instance.h"

#include "base/log.h"
#include "base/paths.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace tessarune {
namespace {

constexpr const char *LOCK_FILE_NAME = "tessarune.lock";
constexpr int TELL_WAIT_MSECS = 3000;

} // namespace

QString instance_server_name(const QString &config_dir)
{
    // The canonical path, so that a folder reached through a link is still
    // the same folder; hashed, as socket names are short and flat.
    const QString canonical = QFileInfo(config_dir).canonicalFilePath();
    const QString path = QDir::cleanPath(canonical.isEmpty() ? QDir(config_dir).absolutePath() : canonical);
    const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("tessarune-") + QString::fromLatin1(digest.left(32));
}

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
    , server_name_(instance_server_name(config_dir()))
    , lock_(config_dir() + QLatin1Char('/') + QLatin1String(LOCK_FILE_NAME))
{
    // Only a process that is gone makes a lock stale, however old it is.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
    if (lock_.isLocked())
        lock_.unlock();
}

bool SingleInstance::claim()
{
    if (!ensure_dirs())
        return true; // nothing can be saved there either; the log says why later
    if (!lock_.tryLock(0)) {
        if (lock_.error() == QLockFile::LockFailedError)
            return false;
        log_error(QStringLiteral("Cannot lock the config folder"),
                  QStringLiteral("%1: running without the check for a second start").arg(config_dir()));
        return true;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a killed process: the lock is ours, so is the name.
    QLocalServer::removeServer(server_name_);
    if (!server_->listen(server_name_)) {
        log_error(QStringLiteral("Cannot listen for a second start"),
                  QStringLiteral("%1: %2").arg(server_name_, server_->errorString()));
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
    return true;
}

void SingleInstance::accept_connections()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        // The connection itself is the message.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromServer();
        emit another_start();
    }
}

bool SingleInstance::tell_running_instance()
{
    const QDeadlineTimer deadline(TELL_WAIT_MSECS);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(server_name_);
        if (socket.waitForConnected(500)) {
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(500);
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

} // namespace tessarune
