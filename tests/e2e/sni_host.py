#!/usr/bin/python3
"""Stand-ins for a StatusNotifier tray's services on a private session bus.

  sni_host.py watcher   owns org.kde.StatusNotifierWatcher (with a host
                        registered) and prints "item SERVICE PATH" for each
                        item that registers;
  sni_host.py notify    owns org.freedesktop.Notifications and prints each
                        Notify as one JSON line
                        {"app_name", "app_icon", "summary", "body", "hints"}.
  sni_host.py both      the two at once.
  sni_host.py monitor   watches the bus (BecomeMonitor) and prints each
                        Notify call and each answer as one JSON line:
                        {"call", "sender", "serial", "app_name", "app_icon",
                        "summary", "body"} or {"answer", "sender",
                        "destination", "reply_serial", "id"}; a real
                        notification daemon's answers too; and each
                        dbusmenu LayoutUpdated as {"signal", "sender",
                        "path", "revision"}.

And questions, each answered on one line and ended:
  sni_host.py labels SERVICE    the item's exported menu (GetLayout): one
                                line "ID<TAB>EXPORTED<TAB>SHOWN<TAB>PARENT"
                                per entry with a label, depth first: the
                                label as exported and as a tray host shows
                                it, and the id of the submenu it is in (0:
                                the menu itself);
  sni_host.py click SERVICE ID  the dbusmenu "clicked" event on entry ID;
  sni_host.py activate SERVICE  a left click on the item (Activate);
  sni_host.py connections PID   how many connections process PID holds;
  sni_host.py items             the watcher's RegisteredStatusNotifierItems,
                                one a line (a real watcher's too);
  sni_host.py owner NAME        the unique name that owns NAME, or nothing;
  sni_host.py serial            the number in this connection's own unique
                                name (":1.N"): how many connections the bus
                                has taken so far.

Each ends when the bus goes away or on SIGTERM. The e2e scripts read its
output; it only answers, it never asks the program anything.
"""
import json
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFY = "org.freedesktop.Notifications"


WATCHER_XML = f"""<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="{WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The item may give its bus name or only its object path.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(f"{name}{path}")
        say(f"item {name} {path} {sender}")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.props()[prop]

    # Qt reads the properties through an interface built from introspection,
    # which has to list them.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


def plain(value):
    """D-Bus values as JSON: byte arrays shortened to their length."""
    if isinstance(value, dbus.Struct):
        return [plain(v) for v in value][:3] + ["..."]
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value[:8]]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.count = 0
        self.name = dbus.service.BusName(NOTIFY, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.count += 1
        say(json.dumps({"app_name": str(app_name), "app_icon": str(app_icon), "summary": str(summary),
                        "body": str(body), "hints": sorted(str(k) for k in hints.keys()),
                        "timeout": int(timeout)}, ensure_ascii=False))
        return dbus.UInt32(self.count)

    @dbus.service.method(NOTIFY, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions", "icon-static"]

    @dbus.service.method(NOTIFY, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["sni-host-stand-in", "tessarune-tests", "1", "1.2"]

    @dbus.service.method(NOTIFY, in_signature="u")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.signal(NOTIFY, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NOTIFY, signature="us")
    def ActionInvoked(self, notification_id, action):
        pass


def menu_of(bus, service):
    item = bus.get_object(service, "/StatusNotifierItem")
    path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return dbus.Interface(bus.get_object(service, path), "com.canonical.dbusmenu")


def shown(label):
    """What a dbusmenu host shows: "_" marks the next character as the
    mnemonic (so "__" shows one "_"); "&" is an ordinary character."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_" and i + 1 < len(label):
            i += 1
        out.append(label[i])
        i += 1
    return "".join(out)


def walk(node, parent=0):
    ident, props, children = node
    if "label" in props:
        yield int(ident), str(props["label"]), parent
    for child in children:
        yield from walk(child, int(ident))


def ask(question, args):
    bus = dbus.SessionBus()
    if question == "serial":
        say(bus.get_unique_name().rsplit(".", 1)[1])
    elif question == "connections":
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
        held = 0
        for name in daemon.ListNames():
            if name.startswith(":"):
                try:
                    held += int(daemon.GetConnectionUnixProcessID(name)) == int(args[0])
                except dbus.DBusException:
                    pass  # gone meanwhile
        say(str(held))
    elif question == "items":
        watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
        for item in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE,
                                timeout=5):
            say(str(item))
    elif question == "owner":
        daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
        if daemon.NameHasOwner(args[0]):
            say(str(daemon.GetNameOwner(args[0])))
    elif question == "labels":
        _revision, layout = menu_of(bus, args[0]).GetLayout(0, -1, dbus.Array([], signature="s"), timeout=5)
        for ident, label, parent in walk(layout):
            if ident:
                say(f"{ident}\t{label}\t{shown(label)}\t{parent}")
    elif question == "activate":
        item = dbus.Interface(bus.get_object(args[0], "/StatusNotifierItem"), "org.kde.StatusNotifierItem")
        item.Activate(dbus.Int32(100), dbus.Int32(100), timeout=5)
    elif question == "click":
        menu_of(bus, args[0]).Event(dbus.Int32(int(args[1])), "clicked", dbus.Int32(0), dbus.UInt32(0), timeout=5)
    else:
        sys.exit(f"unknown question {question}")


def monitor(bus, loop):
    rules = ["type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
             "type='method_return'", "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'"]
    bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                      "BecomeMonitor", "asu", (rules, dbus.UInt32(0)))

    def seen(_bus, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage) and message.get_member() == "Notify":
            args = message.get_args_list()
            say(json.dumps({"call": "Notify", "sender": message.get_sender(), "serial": message.get_serial(),
                            "app_name": str(args[0]), "app_icon": str(args[2]), "summary": str(args[3]),
                            "body": str(args[4])}, ensure_ascii=False))
        elif isinstance(message, dbus.lowlevel.SignalMessage) and message.get_member() == "LayoutUpdated":
            say(json.dumps({"signal": "LayoutUpdated", "sender": message.get_sender(), "path": message.get_path(),
                            "revision": int(message.get_args_list()[0])}))
        elif isinstance(message, dbus.lowlevel.MethodReturnMessage):
            args = message.get_args_list()
            if len(args) == 1 and isinstance(args[0], dbus.UInt32):
                say(json.dumps({"answer": "uint32", "sender": message.get_sender(),
                                "destination": message.get_destination(),
                                "reply_serial": message.get_reply_serial(), "id": int(args[0])}))
        # Taken as handled: a call left unhandled would be answered with an
        # error, and the bus drops a monitor that sends anything.
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(seen)
    say("ready")
    loop.run()


def main():
    role = sys.argv[1] if len(sys.argv) > 1 else "both"
    if role in ("labels", "click", "activate", "serial", "connections", "items", "owner"):
        ask(role, sys.argv[2:])
        return
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _bus: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    if role == "monitor":
        monitor(bus, loop)
        return
    keep = []
    if role in ("watcher", "both"):
        keep.append(Watcher(bus))
    if role in ("notify", "both"):
        keep.append(Notifications(bus))
    say("ready")
    loop.run()


if __name__ == "__main__":
    main()
