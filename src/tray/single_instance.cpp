#include "tray/single_instance.h"

#include "base/log.h"
#include "base/paths.h"
#include "config/config_watcher.h"
#include "tray/texts.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>

namespace tessarune {
namespace {

constexpr const char *LOCK_FILE_NAME = "tessarune.lock";
// How long a later start waits for a program that holds the lock but does
// not listen yet (it may be starting at the same moment).
constexpr int TELL_WAIT_MSECS = 3000;
// How long a program that took the call has to answer it: its event loop
// may still be busy with its own start.
constexpr int ANSWER_WAIT_MSECS = 5000;
constexpr int CONNECT_WAIT_MSECS = 500;
// A lock that went is made again once the folder has been left alone this
// long: at once, it would be made again in a folder being removed, and keep
// the removal from finishing.
constexpr int RENEW_DELAY_MSECS = 1000;
// Rounds of making the lock and removing one left behind, when other starts
// keep doing the same.
constexpr int LOCK_ROUNDS = 3;
// The running program's answer to a call: a connection alone could be
// taken by the kernel for a program that no longer serves its events.
constexpr char ANSWER[] = "tessarune\n";

QByteArray answer_bytes()
{
    return QByteArray(ANSWER, sizeof ANSWER - 1);
}

std::string native_path(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdString();
}

// Who made the lock, for people reading it: the process, the program and
// the host, one a line.
QByteArray lock_note()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + QByteArray(APP_NAME) + '\n'
           + QSysInfo::machineHostName().toUtf8() + '\n';
}

// What a lock left behind held, for the log line that says it was taken over.
QString left_lock_note(const std::string &head)
{
    if (head.empty())
        return QStringLiteral("empty");
    const QList<QByteArray> lines = QByteArray::fromStdString(head).split('\n');
    bool number = false;
    const qint64 pid = lines.value(0).toLongLong(&number);
    if (number && lines.size() >= 3 && pid > 0)
        return QStringLiteral("process %1 on host \"%2\"").arg(pid).arg(QString::fromUtf8(lines.at(2).left(64)));
    return QStringLiteral("%1 bytes not written by a lock").arg(head.size());
}

} // namespace

QString instance_key(const QString &config_dir)
{
    // Links resolved in the part of the path that exists, the rest as spelt:
    // a folder that is missing for a while keeps its key.
    QString part = QDir::cleanPath(QDir(config_dir).absolutePath());
    QString rest;
    while (true) {
        const QString canonical = QFileInfo(part).canonicalFilePath();
        if (!canonical.isEmpty()) {
            part = canonical;
            break;
        }
        const QString up = QFileInfo(part).path();
        if (up == part)
            break;
        rest = rest.isEmpty() ? QFileInfo(part).fileName() : QFileInfo(part).fileName() + QLatin1Char('/') + rest;
        part = up;
    }
    const QString path = QDir::cleanPath(rest.isEmpty() ? part : part + QLatin1Char('/') + rest);
    // Hashed, as channel names are short and flat.
    const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(32));
}

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
    , key_(instance_key(config_dir()))
    , lock_path_(config_dir() + QLatin1Char('/') + QLatin1String(LOCK_FILE_NAME))
{
    renew_timer_.setSingleShot(true);
    renew_timer_.setInterval(RENEW_DELAY_MSECS);
    connect(&renew_timer_, &QTimer::timeout, this, &SingleInstance::keep_lock);
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
    lock_.release();
}

SingleInstance::Claim SingleInstance::refuse(const QString &why, QString text)
{
    log_error(QStringLiteral("Cannot take over the lock"), QStringLiteral("%1: %2").arg(lock_path_, why));
    refusal_ = std::move(text);
    return Claim::Refused;
}

SingleInstance::Claim SingleInstance::claim()
{
    // A running program answers first, whatever became of the folder: one
    // removed and made again no longer holds its lock.
    if (tell_running_instance(0))
        return Claim::HandedOver;
    if (!ensure_dirs()) {
        listen(); // nothing can be saved there either; the log says why later
        return Claim::Run;
    }
    const std::string path = native_path(lock_path_);
    const QByteArray note = lock_note();
    for (int round = 0; round < LOCK_ROUNDS; ++round) {
        std::string error;
        switch (lock_.create(path, note.toStdString(), error)) {
        case platform::HeldLock::Result::Locked:
            listen();
            // Made again should the folder go, so that the folder always says who runs there.
            folder_watch_ = new FolderWatch(config_dir(), {lock_path_}, this);
            connect(folder_watch_, &FolderWatch::changed, this, &SingleInstance::look_at_lock_later);
            connect(folder_watch_, &FolderWatch::nearby, this, &SingleInstance::look_at_lock_later);
            return Claim::Run;
        case platform::HeldLock::Result::Failed:
            log_error(
                QStringLiteral("Cannot lock the config folder"),
                QStringLiteral("%1: %2; running without the lock").arg(lock_path_, QString::fromStdString(error)));
            listen();
            return Claim::Run;
        case platform::HeldLock::Result::Exists: break;
        }
        std::string head;
        platform::LeftLock left = platform::remove_left_lock(path, false, head, error);
        if (left == platform::LeftLock::Held || left == platform::LeftLock::Unsure) {
            // Its program may be starting: it answers once it listens.
            if (tell_running_instance(TELL_WAIT_MSECS))
                return Claim::HandedOver;
            if (left == platform::LeftLock::Held)
                return refuse(QStringLiteral("held by a running process that does not answer"),
                              texts::lock_holder_silent(QDir::toNativeSeparators(lock_path_)));
            // Whether anyone holds it cannot be told here: nobody answered, so nobody runs.
            left = platform::remove_left_lock(path, true, head, error);
        }
        switch (left) {
        case platform::LeftLock::Removed:
            log_info(QStringLiteral("Lock left behind taken over: %1 (%2)").arg(lock_path_, left_lock_note(head)));
            break;
        case platform::LeftLock::NotAFile:
            return refuse(QStringLiteral("a folder is in its place"),
                          texts::lock_is_a_folder(QDir::toNativeSeparators(lock_path_)));
        case platform::LeftLock::CannotRemove:
            return refuse(
                QStringLiteral("left behind and cannot be removed: %1").arg(QString::fromStdString(error)),
                texts::lock_cannot_be_removed(QDir::toNativeSeparators(lock_path_), QString::fromStdString(error)));
        case platform::LeftLock::Held:
        case platform::LeftLock::Unsure: break; // made again by another start meanwhile
        }
    }
    // Other starts took it each round; the one that has it answers once it listens.
    if (tell_running_instance(TELL_WAIT_MSECS))
        return Claim::HandedOver;
    return refuse(QStringLiteral("held by a running process that does not answer"),
                  texts::lock_holder_silent(QDir::toNativeSeparators(lock_path_)));
}

void SingleInstance::listen()
{
    const platform::ChannelNames places = platform::channel_names(key_.toStdString(), true);
    for (const std::string &why : places.passed_over)
        log_warning(QStringLiteral("Single-instance channel not put in a place"), QString::fromStdString(why));
    if (places.names.empty()) {
        log_error(QStringLiteral("Cannot listen for a second start"),
                  QStringLiteral("no place that only this user can make names in"));
        return;
    }
    const QString name = QString::fromStdString(places.names.front());
    std::string error;
    if (!channel_claim_.claim(places.names.front(), error)) {
        log_error(QStringLiteral("Cannot listen for a second start"),
                  QStringLiteral("%1: %2").arg(name, QString::fromStdString(error)));
        return;
    }
    server_ = new QLocalServer(this);
    // Made under a temporary name in the private folder with the user's
    // access only, then renamed over any socket a killed process left.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const bool listening = server_->listen(name);
    channel_claim_.release();
    if (!listening) {
        log_error(QStringLiteral("Cannot listen for a second start"),
                  QStringLiteral("%1: %2").arg(name, server_->errorString()));
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
}

void SingleInstance::accept_connections()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!platform::peer_is_this_user(socket->socketDescriptor(), true)) {
            if (!warned_of_stranger_)
                log_warning(QStringLiteral("Call from another user on the single-instance channel ignored"),
                            server_->fullServerName());
            warned_of_stranger_ = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->write(answer_bytes());
        socket->disconnectFromServer();
        emit another_start();
    }
}

bool SingleInstance::call(const QString &name)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(CONNECT_WAIT_MSECS))
        return false;
    if (!platform::peer_is_this_user(socket.socketDescriptor(), false)) {
        if (!warned_of_stranger_)
            log_warning(QStringLiteral("Single-instance channel served by another user; not called"), name);
        warned_of_stranger_ = true;
        socket.abort();
        return false;
    }
    const QByteArray expected = answer_bytes();
    const QDeadlineTimer deadline(ANSWER_WAIT_MSECS);
    QByteArray answer;
    while (answer.size() < expected.size()) {
        if (socket.bytesAvailable() == 0
            && (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            && socket.bytesAvailable() == 0)
            break;
        answer += socket.read(expected.size() - answer.size());
    }
    socket.abort();
    return answer == expected;
}

bool SingleInstance::tell_running_instance(int wait_msecs)
{
    const QDeadlineTimer deadline(wait_msecs);
    while (true) {
        // Looked up each round: a program starting meanwhile may make its folder.
        for (const std::string &name : platform::channel_names(key_.toStdString(), false).names)
            if (call(QString::fromStdString(name)))
                return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

void SingleInstance::look_at_lock_later()
{
    if (!renew_timer_.isActive())
        renew_timer_.start(RENEW_DELAY_MSECS);
}

void SingleInstance::keep_lock()
{
    if (lock_.still_at_path())
        return;
    const QFileInfo folder(config_dir());
    if (!folder.isDir())
        return;
    // The folder changed a moment ago: most likely its files are being
    // removed (the lock among the first), and a lock made now would keep the
    // folder itself from going. Looked at again once it has been left alone.
    const qint64 quiet_msecs = folder.lastModified().msecsTo(QDateTime::currentDateTime());
    if (quiet_msecs >= 0 && quiet_msecs < RENEW_DELAY_MSECS) {
        renew_timer_.start(static_cast<int>(RENEW_DELAY_MSECS - quiet_msecs));
        return;
    }
    std::string error;
    if (lock_.create(native_path(lock_path_), lock_note().toStdString(), error) == platform::HeldLock::Result::Locked)
        log_info(QStringLiteral("Lock made again: %1").arg(lock_path_));
}

} // namespace tessarune
