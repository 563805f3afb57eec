// The dbusmenu protocol as the StatusNotifier hosts speak it (libdbusmenu,
// Qt's and KDE's clients): a tree of items with integer ids, 0 being the
// menu itself; each item's properties hold only what differs from the
// defaults (a label, enabled, visible, a normal item).

#include "tray/platform/dbus_menu_xdg.h"

#include "tray/quickcopy_menu.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QBuffer>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QIcon>
#include <QMenu>
#include <QTimer>

namespace tessarune::platform::dbusmenu_wire {

// (ia{sv}av): an item, its properties and its children, each child a
// variant holding the same structure.
struct LayoutItem
{
    int id = 0;
    // Keys left out here mean the default, so a host that finds no "enabled" entry takes the item
    // as enabled.
    QVariantMap properties;
    QList<LayoutItem> children;
};

// (ia{sv}): one item's properties, as GetGroupProperties answers.
struct ItemProperties
{
    int id = 0;
    QVariantMap properties;
};

} // namespace tessarune::platform::dbusmenu_wire

// The macro specialises a Qt template, which has to happen at global scope; that is why the
// namespace closes before it and opens again for the operators.
Q_DECLARE_METATYPE(tessarune::platform::dbusmenu_wire::LayoutItem)
Q_DECLARE_METATYPE(tessarune::platform::dbusmenu_wire::ItemProperties)

namespace tessarune::platform::dbusmenu_wire {

// The streaming operators stay in the namespace of their types, where argument-dependent lookup
// finds them from inside Qt's templates.
QDBusArgument &operator<<(QDBusArgument &arg, const LayoutItem &item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    // A D-Bus signature cannot refer to itself, so the children go out as variants. The element
    // type is named even for a leaf, as an empty array still has to carry the signature "av".
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    // Marshalling the boxed child calls this operator again through the meta-type registration, so
    // one call writes the whole subtree; the type must be registered by then.
    for (const LayoutItem &child : item.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

// qDBusRegisterMetaType needs both directions, so the reader has to exist although the menu just
// sends layouts. It must take the fields in the order the writer puts them.
const QDBusArgument &operator>>(const QDBusArgument &arg, LayoutItem &item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    // The target may be reused, and its old children would otherwise stay in front of the ones
    // read now.
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // The variant holds a structure that is still marshalled; the cast runs this operator on
        // it, one call for each level of nesting.
        item.children.append(qdbus_cast<LayoutItem>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const ItemProperties &item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ItemProperties &item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

} // namespace tessarune::platform::dbusmenu_wire

namespace tessarune::platform {
namespace {

using dbusmenu_wire::ItemProperties;
using dbusmenu_wire::LayoutItem;

const QString DBUSMENU = QStringLiteral("com.canonical.dbusmenu");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");
// The version of the protocol that every current host reads.
constexpr uint PROTOCOL_VERSION = 3;
// The size hosts draw an item's icon at.
constexpr int ITEM_ICON_SIZE = 16;

// This text is what introspection shows and nothing here parses it. handleMessage compares names
// and signatures with literals of its own, so a changed method has to be changed in both places.
const char *const INTROSPECTION = R"xml(  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
)xml";

// The C++ types decide the wire types: Version must stay a uint to go out as "u", and the empty
// QStringList goes out as an empty "as".
QVariantMap menu_properties()
{
    return {
        {QStringLiteral("Version"), PROTOCOL_VERSION},
        {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
        {QStringLiteral("Status"), QStringLiteral("normal")},
        {QStringLiteral("IconThemePath"), QStringList()},
    };
}

QDBusMessage no_such_item(const QDBusMessage &message, int id)
{
    return message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No menu item with id %1").arg(id));
}

} // namespace

// The menu is held by reference and must outlive this object. Just the top menu is watched from
// the start; submenus join as properties_of comes across them.
DBusMenuExport::DBusMenuExport(QMenu &menu, const QDBusConnection &bus, const QString &path, QObject *parent)
    : QDBusVirtualObject(parent)
    , menu_(menu)
    , bus_(bus)
    , path_(path)
{
    // Registration has to come before the first reply that carries these types. The list type
    // needs its own entry, since GetGroupProperties answers with a whole list in one argument.
    qDBusRegisterMetaType<LayoutItem>();
    qDBusRegisterMetaType<ItemProperties>();
    qDBusRegisterMetaType<QList<ItemProperties>>();
    watch(menu_);
}

QString DBusMenuExport::introspect(const QString &) const
{
    return QLatin1String(INTROSPECTION);
}

void DBusMenuExport::watch(QMenu &menu)
{
    // properties_of calls this each time it describes a submenu; without the check every layout
    // request would add another destroyed connection.
    if (watched_.contains(&menu))
        return;
    watched_.insert(&menu);
    menu.installEventFilter(this);
    // By the time destroyed is emitted the QMenu part is gone, so the pointer serves as a key and
    // is not dereferenced. Removing it lets a later menu at the same address be watched again.
    connect(&menu, &QObject::destroyed, this, [this, gone = &menu] { watched_.remove(gone); });
}

// Watches and consumes nothing: the base class gets every event. The filter runs before the menu
// has handled the event, but the announcement is deferred, so a host that asks for the layout
// after it sees the finished change.
bool DBusMenuExport::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged: schedule_update(); break;
    default: break;
    }
    return QDBusVirtualObject::eventFilter(watched, event);
}

void DBusMenuExport::schedule_update()
{
    // One announcement for a whole rebuild of the quick-copy block.
    if (update_pending_)
        return;
    // If three actions change in one pass of the event loop, the first sets this flag and starts
    // the timer, the other two return early, and the hosts get one signal with the revision raised
    // by one.
    update_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        update_pending_ = false;
        // Raised before the signal is built, so the signal and the GetLayout answers that follow
        // it carry the same number.
        ++revision_;
        QDBusMessage updated = QDBusMessage::createSignal(path_, DBUSMENU, QStringLiteral("LayoutUpdated"));
        // Parent 0 declares the whole tree changed. Which menu sent the event is not tracked, and
        // a changed label or check mark is announced this way too.
        updated << revision_ << 0;
        bus_.send(updated);
    });
}

// Gives an action its id on first meeting and keeps it until the action is destroyed, so ids stay
// the same across layouts. The counter just goes up: a late click on a destroyed entry finds no
// action, not a newer one.
int DBusMenuExport::id_of(QAction *action)
{
    if (const auto known = ids_.constFind(action); known != ids_.constEnd())
        return *known;
    const int id = next_id_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    connect(action, &QObject::destroyed, this, [this, action, id] {
        ids_.remove(action);
        actions_.remove(id);
    });
    return id;
}

// Null for an id that was never given out and for one whose action is gone.
QAction *DBusMenuExport::action_of(int id) const
{
    return actions_.value(id).data();
}

// Null means either an unknown id or an item without a submenu; a caller that must tell them apart
// also asks action_of.
QMenu *DBusMenuExport::menu_of(int id) const
{
    if (id == 0)
        return &menu_;
    QAction *action = action_of(id);
    return action ? action->menu() : nullptr;
}

QByteArray DBusMenuExport::icon_png(const QIcon &icon)
{
    // Every quick-copy entry has the same mark: encoded once.
    const qint64 key = icon.cacheKey();
    if (const auto known = icons_.constFind(key); known != icons_.constEnd())
        return *known;
    QByteArray png;
    QBuffer buffer(&png);
    // A failed save may leave part of an image in the buffer, so it is cleared. The empty result
    // is cached as well, which keeps a failing icon from being encoded again, and properties_of
    // then leaves out the icon.
    if (!buffer.open(QIODevice::WriteOnly) || !icon.pixmap(ITEM_ICON_SIZE).toImage().save(&buffer, "PNG"))
        png.clear();
    icons_.insert(key, png);
    return png;
}

// Builds the full set first and filters it at the end. An enabled, visible, plain entry yields
// just its label; a disabled separator yields "type" and "enabled".
QVariantMap DBusMenuExport::properties_of(QAction &action, const QStringList &names)
{
    QVariantMap all;
    if (action.isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        all.insert(QStringLiteral("label"), menu_text(menu_label(action), MenuHost::DBusMenu));
        if (QMenu *submenu = action.menu()) {
            all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            // Watching starts as the submenu is first described, which in get_layout comes before
            // its children are listed, so later changes to what the host has seen are announced.
            watch(*submenu);
        }
        if (action.isCheckable()) {
            // A checkable action in an exclusive group shows as a radio item, and one with no
            // group or a non-exclusive group as a check mark.
            const bool radio = action.actionGroup() && action.actionGroup()->isExclusive();
            all.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            all.insert(QStringLiteral("toggle-state"), action.isChecked() ? 1 : 0);
        }
        if (!action.icon().isNull() && action.isIconVisibleInMenu())
            if (const QByteArray png = icon_png(action.icon()); !png.isEmpty())
                all.insert(QStringLiteral("icon-data"), png);
    }
    if (!action.isEnabled())
        all.insert(QStringLiteral("enabled"), false);
    if (!action.isVisible())
        all.insert(QStringLiteral("visible"), false);
    if (names.isEmpty())
        return all;
    // A requested name that is missing from the full set is left out of the answer, which the host
    // reads as the default value.
    QVariantMap asked;
    for (const QString &name : names)
        if (const auto value = all.constFind(name); value != all.constEnd())
            asked.insert(name, *value);
    return asked;
}

// Returns true once a reply has been sent and false to leave the call to Qt. Methods match on name
// and full signature, so the branches can index args without counting them: GetLayout called with
// "ii" ends as an unknown method. A call without an interface is accepted, as D-Bus allows it.
bool DBusMenuExport::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    const QString &member = message.member();
    const QString signature = message.signature();
    const QVariantList args = message.arguments();
    QDBusMessage reply;
    if (message.interface() == PROPERTIES) {
        reply = properties(message);
    } else if (!message.interface().isEmpty() && message.interface() != DBUSMENU) {
        return false; // Introspection and the like: Qt answers them
    } else if (member == QLatin1String("GetLayout") && signature == QLatin1String("iias")) {
        reply = get_layout(message);
    } else if (member == QLatin1String("GetGroupProperties") && signature == QLatin1String("aias")) {
        reply = get_group_properties(message);
    } else if (member == QLatin1String("GetProperty") && signature == QLatin1String("is")) {
        const int id = args.at(0).toInt();
        QAction *action = action_of(id);
        // One name is asked for, so the result has at most one entry and first() is its value.
        const QVariantMap found = action ? properties_of(*action, {args.at(1).toString()}) : QVariantMap();
        if (found.isEmpty())
            reply = no_such_item(message, id);
        else
            reply = message.createReply(QVariant::fromValue(QDBusVariant(found.first())));
    } else if (member == QLatin1String("Event") && signature == QLatin1String("isvu")) {
        reply = take_event(message, args.at(0).toInt(), args.at(1).toString());
    } else if (member == QLatin1String("EventGroup") && signature == QLatin1String("a(isvu)")) {
        QList<int> unknown;
        const QDBusArgument events = args.at(0).value<QDBusArgument>();
        events.beginArray();
        while (!events.atEnd()) {
            int id = 0;
            QString event_id;
            QDBusVariant data;
            uint timestamp = 0;
            events.beginStructure();
            // The structure is read by hand because it has no registered type. All four fields
            // must be taken in order, also the two that go unused, to reach the next event.
            events >> id >> event_id >> data >> timestamp;
            events.endStructure();
            // The reply is just a test for an unknown id and is not sent; the events with known
            // ids still take effect, and the group gets one answer.
            if (take_event(message, id, event_id).type() == QDBusMessage::ErrorMessage)
                unknown.append(id);
        }
        events.endArray();
        reply = message.createReply(QVariant::fromValue(unknown));
    } else if (member == QLatin1String("AboutToShow") && signature == QLatin1String("i")) {
        // The layout is always up to date: nothing to fetch first.
        const int id = args.at(0).toInt();
        reply = menu_of(id) ? message.createReply(false) : no_such_item(message, id);
    } else if (member == QLatin1String("AboutToShowGroup") && signature == QLatin1String("ai")) {
        QList<int> unknown;
        for (const int id : qdbus_cast<QList<int>>(args.at(0)))
            if (!menu_of(id))
                unknown.append(id);
        // Two out arguments: no item needs an update, and the ids without a menu are listed as
        // errors.
        reply = message.createReply(QVariantList{QVariant::fromValue(QList<int>()), QVariant::fromValue(unknown)});
    } else {
        reply = message.createErrorReply(QDBusError::UnknownMethod,
                                         QStringLiteral("No method %1(%2) in the menu").arg(member, signature));
    }
    connection.send(reply);
    return true;
}

QDBusMessage DBusMenuExport::get_layout(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    const int parent = args.at(0).toInt();
    const int depth = args.at(1).toInt();
    const QStringList names = args.at(2).toStringList();
    QMenu *menu = menu_of(parent);
    QAction *action = action_of(parent);
    // An item without a submenu is a valid parent and gives a layout with no children, so the
    // request fails just when both lookups do.
    if (!menu && !action)
        return no_such_item(message, parent);

    // depth < 0: the whole tree below parent.
    const auto layout = [&](const auto &self, int id, QAction *of, QMenu *children, int levels) -> LayoutItem {
        LayoutItem item;
        item.id = id;
        if (of)
            item.properties = properties_of(*of, names);
        else
            item.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        // Depth 0 gives the parent alone, and 1 adds its children without theirs. From -1 the
        // count goes to -2, -3 and on, never meeting 0, so the walk ends at the leaves. An item
        // cut off by the depth still says it has a submenu.
        if (children && levels != 0) {
            // id_of gives new actions their ids here. Hidden actions are listed as well, marked by
            // their "visible" property.
            for (QAction *child : children->actions())
                item.children.append(self(self, id_of(child), child, child->menu(), levels - 1));
        }
        return item;
    };
    const LayoutItem root = layout(layout, parent, parent == 0 ? nullptr : action, menu, depth);
    return message.createReply(QVariantList{revision_, QVariant::fromValue(root)});
}

QDBusMessage DBusMenuExport::get_group_properties(const QDBusMessage &message)
{
    const QVariantList args = message.arguments();
    const QStringList names = args.at(1).toStringList();
    QList<ItemProperties> found;
    // Unknown ids are skipped without an error, so the answer can be shorter than the request;
    // each entry carries its id for matching.
    for (const int id : qdbus_cast<QList<int>>(args.at(0))) {
        if (id == 0)
            found.append({0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
        else if (QAction *action = action_of(id))
            found.append({id, properties_of(*action, names)});
    }
    return message.createReply(QVariant::fromValue(found));
}

// Builds the reply and leaves sending to handleMessage, which lets Event and EventGroup share it.
// Events other than "clicked" are acknowledged without effect, as are clicks on disabled items and
// on submenus. The action is the timer's context, so a click is dropped if the action is destroyed
// first.
QDBusMessage DBusMenuExport::take_event(const QDBusMessage &message, int id, const QString &event_id)
{
    QAction *action = action_of(id);
    if (id != 0 && !action)
        return no_such_item(message, id);
    // After the answer, as a click in Qt's menu comes after the menu closed;
    // a checkable action toggles as it does there.
    if (event_id == QLatin1String("clicked") && action && !action->menu() && action->isEnabled())
        QTimer::singleShot(0, action, &QAction::trigger);
    return message.createReply();
}

QDBusMessage DBusMenuExport::properties(const QDBusMessage &message) const
{
    const QVariantList args = message.arguments();
    const QString &member = message.member();
    // This path is chosen by interface alone, with no signature check, so the arguments have to be
    // counted here.
    if (args.isEmpty() || args.at(0).toString() != DBUSMENU)
        return message.createErrorReply(QDBusError::UnknownInterface, QStringLiteral("No such interface"));
    const QVariantMap all = menu_properties();
    if (member == QLatin1String("GetAll"))
        return message.createReply(all);
    if (member == QLatin1String("Get") && args.size() == 2) {
        // Get returns a variant and needs the explicit wrapper; in GetAll the map's values become
        // variants by themselves.
        if (const auto value = all.constFind(args.at(1).toString()); value != all.constEnd())
            return message.createReply(QVariant::fromValue(QDBusVariant(*value)));
        return message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("No such property"));
    }
    // Set ends here, as does a Get with the wrong number of arguments.
    return message.createErrorReply(QDBusError::PropertyReadOnly,
                                    QStringLiteral("The menu's properties are read-only"));
}

} // namespace tessarune::platform
