// The StatusNotifier item, its menu and its notifications, all on Qt's
// shared session-bus connection: the program holds that one connection and
// opens no other. Qt's own item would open one more for itself, and its
// notification carries no icon of the program.

#include "tray/platform/tray_host.h"

#include "base/log.h"
#include "base/paths.h"
#include "tray/brand_icon.h"
#include "tray/platform/dbus_menu_xdg.h"
#include "tray/platform/dbus_signal_xdg.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QTimer>
#include <QtEndian>

#include <functional>
#include <utility>

namespace tessarune::platform::sni_wire {

// (iiay): one size of an icon, ARGB32 in network byte order.
struct IconPixels
{
    int width = 0;
    int height = 0;
    QByteArray argb;
};

// (sa(iiay)ss): the tool tip: an icon (by name and pixels), title and text.
struct ToolTip
{
    QString icon_name;
    QList<IconPixels> pixels;
    QString title;
    QString text;
};

} // namespace tessarune::platform::sni_wire

Q_DECLARE_METATYPE(tessarune::platform::sni_wire::IconPixels)
Q_DECLARE_METATYPE(tessarune::platform::sni_wire::ToolTip)

namespace tessarune::platform::sni_wire {

QDBusArgument &operator<<(QDBusArgument &arg, const IconPixels &icon)
{
    arg.beginStructure();
    arg << icon.width << icon.height << icon.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, IconPixels &icon)
{
    arg.beginStructure();
    arg >> icon.width >> icon.height >> icon.argb;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const ToolTip &tip)
{
    arg.beginStructure();
    arg << tip.icon_name << tip.pixels << tip.title << tip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ToolTip &tip)
{
    arg.beginStructure();
    arg >> tip.icon_name >> tip.pixels >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

} // namespace tessarune::platform::sni_wire

namespace tessarune::platform {
namespace {

using sni_wire::IconPixels;
using sni_wire::ToolTip;

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
const QString ITEM = QStringLiteral("org.kde.StatusNotifierItem");
const QString ITEM_PATH = QStringLiteral("/StatusNotifierItem");
const QString MENU_PATH = QStringLiteral("/MenuBar");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");
// The sizes sent as the item's pixels, for a tray that cannot find the
// icon's name: what panels draw (22) and their neighbours.
constexpr int ITEM_SIZES[] = {16, 22, 24, 32, 48};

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

QDBusMessage ask_host_registered()
{
    QDBusMessage ask = QDBusMessage::createMethodCall(WATCHER, WATCHER_PATH, PROPERTIES, QStringLiteral("Get"));
    ask << WATCHER << QStringLiteral("IsStatusNotifierHostRegistered");
    return ask;
}

QList<IconPixels> icon_pixels(const QIcon &icon)
{
    QList<IconPixels> all;
    for (const int size : ITEM_SIZES) {
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        IconPixels pixels{image.width(), image.height(), {}};
        pixels.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<uchar *>(pixels.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *row = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x, out += 4)
                qToBigEndian(row[x], out);
        }
        all.append(pixels);
    }
    return all;
}

} // namespace

bool tray_is_status_notifier()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusMessage ask = ask_host_registered();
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
    // With an answer, never waited for: a desktop without a notification
    // service (or one that refuses) is said in the log, not lost in silence.
    auto *answer = new QDBusPendingCallWatcher(bus.asyncCall(notify, ANSWER_MSECS), QCoreApplication::instance());
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, answer, [answer] {
        answer->deleteLater();
        if (answer->isError())
            log_warning(QStringLiteral("Notification not shown"), answer->error().message());
    });
    return true;
}

// The item's object and its bus name, the exported menu, and the watcher's
// comings and goings. Calls to the watcher never wait: a panel that hangs
// must not hold up the program.
class StatusNotifierItem::Bus : public QDBusVirtualObject
{
public:
    Bus(StatusNotifierItem &item, const QIcon &icon, const QString &title, QMenu &menu)
        : item_(item)
        , bus_(QDBusConnection::sessionBus())
        // As hosts know items: one name per item of a process.
        , service_(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid()))
        , title_(title)
        // The installed name lets the tray draw the icon at its own size;
        // a program run from its build folder has none, only pixels.
        , icon_name_(QIcon::hasThemeIcon(QLatin1String(APP_AUMID)) ? QString(QLatin1String(APP_AUMID)) : QString())
        , pixels_(icon_pixels(icon))
    {
        qDBusRegisterMetaType<IconPixels>();
        qDBusRegisterMetaType<QList<IconPixels>>();
        qDBusRegisterMetaType<ToolTip>();
        if (!bus_.isConnected())
            return;
        menu_ = new DBusMenuExport(menu, bus_, MENU_PATH, this);
        exported_ = bus_.registerVirtualObject(ITEM_PATH, this) && bus_.registerVirtualObject(MENU_PATH, menu_);
        auto *watcher = new QDBusServiceWatcher(WATCHER, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                         [this](const QString &, const QString &, const QString &owner) {
                             if (owner.isEmpty())
                                 set_shown(false);
                             else
                                 register_with_watcher();
                         });
        // A host that comes after the watcher (or goes) changes whether the
        // item is on a tray.
        auto *hosts = new DBusSignalRelay([this] { ask_host(); }, this);
        for (const char *signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            bus_.connect(WATCHER, WATCHER_PATH, WATCHER, QLatin1String(signal), hosts, SLOT(relay()));
    }

    ~Bus() override
    {
        if (!exported_)
            return;
        if (wanted_)
            bus_.interface()->unregisterService(service_);
        bus_.unregisterObject(MENU_PATH);
        bus_.unregisterObject(ITEM_PATH);
    }

    void set_wanted(bool wanted)
    {
        if (!exported_ || wanted == wanted_)
            return;
        wanted_ = wanted;
        if (wanted_) {
            // The watcher knows the item by this name and drops it when the
            // name goes.
            if (bus_.interface()
                    ->registerService(service_, QDBusConnectionInterface::DontQueueService,
                                      QDBusConnectionInterface::DontAllowReplacement)
                    .value()
                != QDBusConnectionInterface::ServiceRegistered)
                return;
            register_with_watcher();
        } else {
            bus_.interface()->unregisterService(service_);
            set_shown(false);
        }
    }

    bool is_shown() const { return shown_; }

    QString introspect(const QString &) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    void register_with_watcher()
    {
        if (!wanted_)
            return;
        QDBusMessage registration = QDBusMessage::createMethodCall(WATCHER, WATCHER_PATH, WATCHER,
                                                                   QStringLiteral("RegisterStatusNotifierItem"));
        registration << service_;
        on_answer(registration, [this](const QDBusMessage &answer) {
            if (answer.type() == QDBusMessage::ReplyMessage)
                ask_host();
            else
                set_shown(false);
        });
    }

    void ask_host()
    {
        if (!wanted_)
            return;
        on_answer(ask_host_registered(), [this](const QDBusMessage &answer) {
            set_shown(answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                      && answer.arguments().constFirst().value<QDBusVariant>().variant().toBool());
        });
    }

    void on_answer(const QDBusMessage &call, std::function<void(const QDBusMessage &)> answered)
    {
        auto *pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, ANSWER_MSECS), this);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, this, [pending, answered = std::move(answered)] {
            pending->deleteLater();
            answered(QDBusPendingReply<>(*pending).reply());
        });
    }

    void set_shown(bool shown)
    {
        shown = shown && wanted_;
        if (shown == shown_)
            return;
        shown_ = shown;
        emit item_.shown_changed(shown_);
    }

    QVariantMap properties() const
    {
        return {
            {QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QString(QLatin1String(APP_NAME))},
            {QStringLiteral("Title"), title_},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconThemePath"), QString()},
            {QStringLiteral("IconName"), icon_name_},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(pixels_)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(QList<IconPixels>())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(QList<IconPixels>())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(ToolTip{icon_name_, {}, title_, {}})},
            // A left click is the item's own (Activate): the program opens
            // its menu there as on other trays.
            {QStringLiteral("ItemIsMenu"), false},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(MENU_PATH))},
        };
    }

    StatusNotifierItem &item_;
    QDBusConnection bus_;
    QString service_;
    QString title_;
    QString icon_name_;
    QList<IconPixels> pixels_;
    DBusMenuExport *menu_ = nullptr; // child of this
    bool exported_ = false;
    bool wanted_ = false;
    bool shown_ = false;
};

QString StatusNotifierItem::Bus::introspect(const QString &) const
{
    return QStringLiteral(R"xml(  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
)xml");
}

bool StatusNotifierItem::Bus::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    const QString &member = message.member();
    const QVariantList args = message.arguments();
    QDBusMessage reply;
    if (message.interface() == PROPERTIES) {
        const QVariantMap all = properties();
        if (args.isEmpty() || args.at(0).toString() != ITEM)
            reply = message.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("No such interface"));
        else if (member == QLatin1String("GetAll"))
            reply = message.createReply(all);
        else if (member == QLatin1String("Get") && args.size() == 2 && all.contains(args.at(1).toString()))
            reply = message.createReply(QVariant::fromValue(QDBusVariant(all.value(args.at(1).toString()))));
        else
            reply = message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("No such property"));
    } else if (!message.interface().isEmpty() && message.interface() != ITEM) {
        return false; // Introspection and the like: Qt answers them
    } else {
        // After the answer: what a click opens may take a while.
        QSystemTrayIcon::ActivationReason reason = QSystemTrayIcon::Unknown;
        if (member == QLatin1String("Activate"))
            reason = QSystemTrayIcon::Trigger;
        else if (member == QLatin1String("SecondaryActivate"))
            reason = QSystemTrayIcon::MiddleClick;
        else if (member == QLatin1String("ContextMenu"))
            reason = QSystemTrayIcon::Context;
        else if (member != QLatin1String("Scroll") && member != QLatin1String("ProvideXdgActivationToken"))
            return false;
        reply = message.createReply();
        if (reason != QSystemTrayIcon::Unknown)
            QTimer::singleShot(0, this, [this, reason] { emit item_.activated(reason); });
    }
    connection.send(reply);
    return true;
}

StatusNotifierItem::StatusNotifierItem(const QIcon &icon, const QString &title, QMenu &menu, QObject *parent)
    : QObject(parent)
    , bus_(std::make_unique<Bus>(*this, icon, title, menu))
{}

StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_wanted(bool wanted)
{
    bus_->set_wanted(wanted);
}

bool StatusNotifierItem::is_shown() const
{
    return bus_->is_shown();
}

} // namespace tessarune::platform
