#pragma once
// A QMenu exported over D-Bus as com.canonical.dbusmenu, which StatusNotifier
// hosts draw as the item's menu. Labels read exactly as in the program's own
// menu; "clicked" triggers the action, as a click in Qt's menu does; every
// change of the menu or its submenus is announced (LayoutUpdated).

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

class QAction;
class QMenu;

namespace tessarune::platform {

class DBusMenuExport : public QDBusVirtualObject
{
    Q_OBJECT

public:
    // menu must outlive the export.
    DBusMenuExport(QMenu &menu, const QDBusConnection &bus, const QString &path, QObject *parent);

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The menu (id 0) or the action of id; null when there is none.
    QMenu *menu_of(int id) const;
    QAction *action_of(int id) const;
    int id_of(QAction *action);
    QVariantMap properties_of(QAction &action, const QStringList &names);
    QByteArray icon_png(const QIcon &icon);
    void watch(QMenu &menu);
    void schedule_update();
    QDBusMessage get_layout(const QDBusMessage &message);
    QDBusMessage get_group_properties(const QDBusMessage &message);
    QDBusMessage take_event(const QDBusMessage &message, int id, const QString &event_id);
    QDBusMessage properties(const QDBusMessage &message) const;

    QMenu &menu_;
    QDBusConnection bus_;
    QString path_;
    uint revision_ = 1;
    bool update_pending_ = false;
    int next_id_ = 1;
    QHash<QAction *, int> ids_;
    QHash<int, QPointer<QAction>> actions_;
    QSet<QMenu *> watched_;
    QHash<qint64, QByteArray> icons_;
};

} // namespace tessarune::platform
