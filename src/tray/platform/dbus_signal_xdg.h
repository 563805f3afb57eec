#pragma once
// A D-Bus signal relayed to a function: QDBusConnection::connect takes only
// slots named by string.

#include <QObject>

#include <functional>
#include <utility>

namespace tessarune::platform {

class DBusSignalRelay : public QObject
{
    Q_OBJECT

public:
    DBusSignalRelay(std::function<void()> on_signal, QObject *parent)
        : QObject(parent)
        , on_signal_(std::move(on_signal))
    {}

public slots:
    void relay() { on_signal_(); }

private:
    std::function<void()> on_signal_;
};

} // namespace tessarune::platform
