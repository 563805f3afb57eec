// The tray menu exported as com.canonical.dbusmenu, asked over a private
// session bus (a dbus-daemon of the test's own) from a second connection, as
// a StatusNotifier host asks it: the whole tree and a submenu alone, the
// properties hosts draw, clicks (one and in a group), unknown ids, and the
// announcement of a changed menu.

#include "tray/platform/dbus_menu_xdg.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using tessarune::platform::DBusMenuExport;

namespace {

// init() registers the export at this path and ask() addresses its calls to the same one, so both
// sides have to keep using this constant.
const QString PATH = QStringLiteral("/MenuBar");
const QString DBUSMENU = QStringLiteral("com.canonical.dbusmenu");
// Limit for one call, and also for the wait for an announcement in change_announced().
constexpr int CALL_MSECS = 5000;

// One item of a GetLayout answer, read back from the wire.
struct Item
{
    int id = 0;
    QVariantMap properties;
    QList<Item> children;
};

// Reads one (ia{sv}av) structure. The argument is a cursor that moves with each read, so the reads
// have to follow the order on the wire: id, properties, then the array of children. The recursion
// ends at an item whose array is empty.
Item read_item(const QDBusArgument &arg)
{
    Item item;
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // A D-Bus signature can't contain itself, so each child travels inside a variant. What
        // comes out of that variant is still an unread argument, which goes through read_item()
        // again.
        item.children.append(read_item(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return item;
}

// Direct children only, in menu order. An item without a label gives an empty string instead of
// being skipped, so positions in the list match those in children; a separator shows up as "".
QStringList labels(const Item &item)
{
    QStringList all;
    for (const Item &child : item.children)
        all << child.properties.value(QStringLiteral("label")).toString();
    return all;
}

// (isvu): one event of an EventGroup call.
struct GroupEvent
{
    int id = 0;
    QString name;
    QDBusVariant data;
    uint timestamp = 0;
};

// The order of the fields is the signature: int, string, variant, uint. Swapping two of them
// changes the type that qDBusRegisterMetaType derives, and the call would no longer be an (isvu)
// one.
QDBusArgument &operator<<(QDBusArgument &arg, const GroupEvent &event)
{
    arg.beginStructure();
    arg << event.id << event.name << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

// The tests only send events, but registering the type needs both operators. The order has to
// mirror the writing one.
const QDBusArgument &operator>>(const QDBusArgument &arg, GroupEvent &event)
{
    arg.beginStructure();
    arg >> event.id >> event.name >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

// Hears LayoutUpdated from the exporter.
class LayoutListener : public QObject
{
    Q_OBJECT

public:
    uint revision = 0;
    // Starts at -1 because 0 is the parent the test expects, so a signal that never came can't
    // pass for one.
    int parent = -1;

signals:
    void heard();

public slots:
    // Connected by its text signature, so the parameter types have to stay uint and int to match
    // the signal. Both values are stored before heard() is emitted, so whoever it wakes reads the
    // new ones.
    void layout_updated(uint new_revision, int new_parent)
    {
        revision = new_revision;
        parent = new_parent;
        emit heard();
    }
};

} // namespace

// Has to stand outside the unnamed namespace, since the macro specialises a Qt template, and
// before the first QVariant::fromValue of the type.
Q_DECLARE_METATYPE(GroupEvent)

class TestDBusMenu : public QObject
{
    Q_OBJECT

private:
    QProcess bus_process_;
    QString address_;
    // Made anew by init() for each test. It owns the actions, the submenu and the export, so the
    // plain pointers below are valid only between init() and cleanup().
    std::unique_ptr<QMenu> menu_;
    QAction *enabled_ = nullptr;
    QAction *entry_ = nullptr;
    QAction *disabled_ = nullptr;
    QMenu *submenu_ = nullptr;
    DBusMenuExport *export_ = nullptr; // child of menu_

    // Looks up a connection that initTestCase() opened under this name; it opens none itself. The
    // two names have to differ, or exporter and host would be one connection and the calls would
    // not cross the bus.
    QDBusConnection exporter() const { return QDBusConnection(QStringLiteral("exporter")); }
    QDBusConnection host() const { return QDBusConnection(QStringLiteral("host")); }

    // Calls the exporter by its unique bus name, so no service name has to be claimed. The types
    // inside args decide the signature sent: an int goes as "i", a uint as "u", a QStringList as
    // "as".
    QDBusMessage ask(const QString &method, const QVariantList &args) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(exporter().baseService(), PATH, DBUSMENU, method);
        call.setArguments(args);
        // The exporter answers on this thread: wait with the event loop running.
        return host().call(call, QDBus::BlockWithGui, CALL_MSECS);
    }

    // Depth -1 asks for the whole tree, 0 for the item alone, 1 for its direct children too; an
    // empty names asks for every property. A failed call comes back as an item with id -1 and the
    // error text among its properties, and leaves revision untouched.
    Item layout(int parent, int depth, const QStringList &names, uint *revision = nullptr) const
    {
        const QDBusMessage answer = ask(QStringLiteral("GetLayout"), {parent, depth, names});
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 2)
            return {-1, {{QStringLiteral("error"), answer.errorMessage()}}, {}};
        if (revision)
            *revision = answer.arguments().at(0).toUInt();
        return read_item(answer.arguments().at(1).value<QDBusArgument>());
    }

    // The id the export gave the entry labelled label, from the whole tree.
    int id_of(const QString &label) const
    {
        // A lambda can't name itself, so it is handed itself as self. The search goes depth first
        // and compares labels in the form sent over the bus: the entry made as "[a_b] x&&y" is
        // found as "[a__b] x&y".
        const auto find = [&label](const auto &self, const Item &item) -> int {
            if (item.properties.value(QStringLiteral("label")).toString() == label)
                return item.id;
            for (const Item &child : item.children)
                if (const int id = self(self, child); id > 0)
                    return id;
            // 0 is the root's own id, so it can stand for "not found"; the id > 0 test above then
            // goes on to the next child.
            return 0;
        };
        return find(find, layout(0, -1, {}));
    }

private slots:
    void initTestCase()
    {
        // Both the structure and the list of it need registering before clicks() can send an
        // EventGroup.
        qDBusRegisterMetaType<GroupEvent>();
        qDBusRegisterMetaType<QList<GroupEvent>>();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        QVERIFY2(!daemon.isEmpty(), "dbus-daemon is not installed (Debian: dbus-daemon)");
        // The daemon writes its address to descriptor 1, its standard output, where it is read
        // below. With --nofork it stays this process's child, so terminate() reaches it at the
        // end.
        bus_process_.start(
            daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(bus_process_.waitForStarted());
        // Waits for a complete line; reading earlier could give a cut-off address.
        QTRY_VERIFY_WITH_TIMEOUT(bus_process_.canReadLine(), 10000);
        address_ = QString::fromUtf8(bus_process_.readLine()).trimmed();
        QVERIFY(QDBusConnection::connectToBus(address_, QStringLiteral("exporter")).isConnected());
        QVERIFY(QDBusConnection::connectToBus(address_, QStringLiteral("host")).isConnected());
    }

    void cleanupTestCase()
    {
        // Both connections are closed before their daemon is stopped.
        QDBusConnection::disconnectFromBus(QStringLiteral("exporter"));
        QDBusConnection::disconnectFromBus(QStringLiteral("host"));
        bus_process_.terminate();
        bus_process_.waitForFinished();
    }

    // A fresh menu for each test, so toggles and added entries don't carry over. The order
    // matters, as whole_tree() goes by position: 0 checkable, 1 separator, 2 entry with icon, 3
    // submenu, 4 disabled.
    void init()
    {
        menu_ = std::make_unique<QMenu>();
        enabled_ = menu_->addAction(QStringLiteral("有効"));
        enabled_->setCheckable(true);
        enabled_->setChecked(true);
        menu_->addSeparator();
        QPixmap mark(16, 16);
        mark.fill(Qt::red);
        // Qt's form: "&&" is one "&", "_" is plain.
        entry_ = menu_->addAction(QIcon(mark), QStringLiteral("[a_b] x&&y"));
        submenu_ = menu_->addMenu(QStringLiteral("その他 16–17"));
        submenu_->addAction(QStringLiteral("[p_16] t16"));
        submenu_->addAction(QStringLiteral("[p_17] t17"));
        disabled_ = menu_->addAction(QStringLiteral("off"));
        disabled_->setEnabled(false);
        // A child of the menu, which deletes it; registering it on the bus doesn't hand over
        // ownership.
        export_ = new DBusMenuExport(*menu_, exporter(), PATH, menu_.get());
        QVERIFY(exporter().registerVirtualObject(PATH, export_));
    }

    void cleanup()
    {
        // Taken off the bus while it still exists, since the reset below deletes the export along
        // with the menu.
        exporter().unregisterObject(PATH);
        menu_.reset();
    }

    // The whole tree, as hosts fetch it first: every label in dbusmenu's
    // form ("_" doubled, "&" as it is), the kinds of item and their states.
    void whole_tree()
    {
        const Item root = layout(0, -1, {});
        QCOMPARE(root.id, 0);
        QCOMPARE(labels(root), (QStringList{"有効", "", "[a__b] x&y", "その他 16–17", "off"}));
        const Item &enabled = root.children.at(0);
        QCOMPARE(enabled.properties.value(QStringLiteral("toggle-type")).toString(), QStringLiteral("checkmark"));
        QCOMPARE(enabled.properties.value(QStringLiteral("toggle-state")).toInt(), 1);
        QCOMPARE(root.children.at(1).properties.value(QStringLiteral("type")).toString(), QStringLiteral("separator"));
        const QByteArray png = root.children.at(2).properties.value(QStringLiteral("icon-data")).toByteArray();
        QVERIFY(png.startsWith("\x89PNG"));
        const Item &more = root.children.at(3);
        QCOMPARE(more.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
        QCOMPARE(labels(more), (QStringList{"[p__16] t16", "[p__17] t17"}));
        // Compared as a QVariant, because toBool() would give false for a missing property as
        // well.
        QCOMPARE(root.children.at(4).properties.value(QStringLiteral("enabled")), QVariant(false));
        // What is the default is left out.
        QVERIFY(!root.children.at(2).properties.contains(QStringLiteral("enabled")));
    }

    // A submenu alone, one level, only the properties asked for: what
    // KDE's hosts ask when a submenu opens.
    void submenu_alone()
    {
        // Ids are given by the export, so the test looks them up instead of assuming numbers.
        const int more = id_of(QStringLiteral("その他 16–17"));
        QVERIFY(more > 0);
        const Item item = layout(more, 1, {QStringLiteral("label")});
        QCOMPARE(item.id, more);
        QCOMPARE(labels(item), (QStringList{"[p__16] t16", "[p__17] t17"}));
        QCOMPARE(item.children.at(0).properties.keys(), QStringList{QStringLiteral("label")});
        QVERIFY(item.children.at(0).children.isEmpty());
        QCOMPARE(layout(0, 0, {}).children.size(), 0);
        // An id no item has makes the call fail, which layout() turns into -1.
        QCOMPARE(layout(4242, -1, {}).id, -1);
    }

    void group_properties()
    {
        const int entry = id_of(QStringLiteral("[a__b] x&y"));
        const int off = id_of(QStringLiteral("off"));
        const QDBusMessage answer =
            ask(QStringLiteral("GetGroupProperties"),
                {QVariant::fromValue(QList<int>{entry, off, 4242}), QStringList{QStringLiteral("label")}});
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
        const QDBusArgument arg = answer.arguments().at(0).value<QDBusArgument>();
        QStringList seen;
        arg.beginArray();
        while (!arg.atEnd()) {
            int id = 0;
            QVariantMap properties;
            arg.beginStructure();
            arg >> id >> properties;
            arg.endStructure();
            seen << QStringLiteral("%1=%2").arg(id).arg(properties.value(QStringLiteral("label")).toString());
        }
        arg.endArray();
        // The answers come in the order asked. The unknown 4242 is left out without failing the
        // call: three ids asked, two answered.
        QCOMPARE(seen, (QStringList{QStringLiteral("%1=[a__b] x&y").arg(entry), QStringLiteral("%1=off").arg(off)}));
    }

    // "clicked" triggers the action as a click in Qt's menu does (a
    // checkable one toggles); a disabled one stays untouched; an unknown id
    // is an error, alone and in a group.
    void clicks()
    {
        QSignalSpy entry_clicks(entry_, &QAction::triggered);
        QSignalSpy disabled_clicks(disabled_, &QAction::triggered);
        // Wrapped in QDBusVariant so that it travels as a variant; a bare 0 would go as an int and
        // change the signature of the call.
        const QVariant no_data = QVariant::fromValue(QDBusVariant(0));
        const int entry = id_of(QStringLiteral("[a__b] x&y"));
        const int enabled = id_of(QStringLiteral("有効"));
        const int off = id_of(QStringLiteral("off"));
        QCOMPARE(ask(QStringLiteral("Event"), {entry, QStringLiteral("clicked"), no_data, 0u}).type(),
                 QDBusMessage::ReplyMessage);
        // Waits instead of comparing at once, so the click may take effect after the reply.
        QTRY_COMPARE(entry_clicks.size(), 1);
        QCOMPARE(ask(QStringLiteral("Event"), {enabled, QStringLiteral("clicked"), no_data, 0u}).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_VERIFY(!enabled_->isChecked());
        QCOMPARE(ask(QStringLiteral("Event"), {4242, QStringLiteral("clicked"), no_data, 0u}).type(),
                 QDBusMessage::ErrorMessage);
        // Hovering is no click.
        QCOMPARE(ask(QStringLiteral("Event"), {entry, QStringLiteral("hovered"), no_data, 0u}).type(),
                 QDBusMessage::ReplyMessage);

        const QList<GroupEvent> group{{entry, QStringLiteral("clicked"), QDBusVariant(0), 0},
                                      {off, QStringLiteral("clicked"), QDBusVariant(0), 0},
                                      {4242, QStringLiteral("clicked"), QDBusVariant(0), 0}};
        const QDBusMessage answer = ask(QStringLiteral("EventGroup"), {QVariant::fromValue(group)});
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
        // Only the unknown id is reported back; the disabled entry's is not counted as an error.
        QCOMPARE(qdbus_cast<QList<int>>(answer.arguments().at(0)), QList<int>{4242});
        // One click from the single Event and one from the group make 2; the hover added none.
        QTRY_COMPARE(entry_clicks.size(), 2);
        // Gives a late trigger time to arrive before the count of zero is trusted.
        QTest::qWait(50);
        QCOMPARE(disabled_clicks.size(), 0);
    }

    void about_to_show()
    {
        const QDBusMessage answer = ask(QStringLiteral("AboutToShow"), {0});
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(answer.arguments().at(0), QVariant(false));
        // A known id is answered, an unknown one is an error, as with Event.
        QCOMPARE(ask(QStringLiteral("AboutToShow"), {4242}).type(), QDBusMessage::ErrorMessage);
    }

    // A changed menu is announced once per change, with a new revision
    // that GetLayout then answers with, and the new entry in it.
    void change_announced()
    {
        LayoutListener listener;
        QVERIFY(host().connect(exporter().baseService(), PATH, DBUSMENU, QStringLiteral("LayoutUpdated"), &listener,
                               SLOT(layout_updated(uint, int))));
        uint before = 0;
        // The revision before the change, to compare with the announced one.
        layout(0, -1, {}, &before);
        QSignalSpy heard(&listener, &LayoutListener::heard);
        // A rebuild of the quick-copy block: many changes, one announcement.
        for (int i = 0; i < 5; ++i)
            submenu_->addAction(QStringLiteral("[n_%1] t").arg(i));
        QVERIFY(heard.wait(CALL_MSECS));
        // Time for a second announcement to show up, so that the count of 1 means something.
        QTest::qWait(100);
        QCOMPARE(heard.size(), 1);
        QVERIFY(listener.revision > before);
        QCOMPARE(listener.parent, 0);
        uint now = 0;
        const Item root = layout(0, -1, {}, &now);
        QCOMPARE(now, listener.revision);
        // i runs from 0 to 4, so the last label is "[n_4] t", sent with its underscore doubled.
        QCOMPARE(labels(root.children.at(3)).last(), QStringLiteral("[n__4] t"));
        // A checkmark that changes is a change too.
        enabled_->setChecked(false);
        QVERIFY(heard.wait(CALL_MSECS));
        // The listener is local to this test, so the connection is undone, with the same
        // arguments, before it goes.
        host().disconnect(exporter().baseService(), PATH, DBUSMENU, QStringLiteral("LayoutUpdated"), &listener,
                          SLOT(layout_updated(uint, int)));
    }

    void menu_properties()
    {
        // Properties are read through the standard D-Bus interface, so ask(), which is tied to
        // DBUSMENU, doesn't fit here.
        QDBusMessage get = QDBusMessage::createMethodCall(
            exporter().baseService(), PATH, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << DBUSMENU << QStringLiteral("Version");
        const QDBusMessage answer = host().call(get, QDBus::BlockWithGui, CALL_MSECS);
        QCOMPARE(answer.type(), QDBusMessage::ReplyMessage);
        // Get wraps its result in a variant, which has to be unwrapped before the number can be
        // read.
        QCOMPARE(answer.arguments().at(0).value<QDBusVariant>().variant().toUInt(), 3u);
    }
};

// QMenu is a widget and needs a QApplication, so the GUI-less main won't do here.
QTEST_MAIN(TestDBusMenu)
#include "test_dbus_menu.moc"
