// The question Qt's own platform theme asks before it makes a tray icon, and
// the notifications of such a tray, on Qt's shared session-bus connection
// (no new one). Qt's own notification there carries no icon of the program.

#include "tray/platform/tray_host.h"

#include "base/paths.h"
#include "tray/brand_icon.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tessarune::platform {
namespace {

// A watcher that owns its name but does not answer must not hold up the start.
constexpr int ANSWER_MSECS = 2000;
// The size of the pixels sent along: what notification pop-ups draw.
constexpr int IMAGE_SIZE = 48;

// The "image-data" hint: (width, height, rowstride, has alpha, bits per
// sample, channels, RGBA bytes).
QVariant image_data(const QIcon &icon)
{
    const QImage image = icon.pixmap(IMAGE_SIZE).toImage().convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    QDBusArgument data;
    data.beginStructure();
    data << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8 << 4
         << QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    data.endStructure();
    return QVariant::fromValue(data);
}

} // namespace

bool tray_is_status_notifier()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage answer = bus.call(ask, QDBus::Block, ANSWER_MSECS);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return false;
    return answer.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

bool notify_desktop(const QString &summary, const QString &body, const QIcon &icon, int msecs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString(QLatin1String(APP_AUMID)));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar{1}));
    if (const QVariant pixels = image_data(icon); pixels.isValid())
        hints.insert(QStringLiteral("image-data"), pixels);
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The icon by its installed hicolor name, as the desktop entry names it.
    notify << QString(QLatin1String(APP_NAME)) << uint{0} << QString(QLatin1String(APP_AUMID)) << summary << body
           << QStringList() << hints << msecs;
    return bus.send(notify);
}

} // namespace tessarune::platform
