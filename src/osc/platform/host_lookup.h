#pragma once
// A host name looked up without blocking the caller. The answer comes on the
// thread of context, at most once, unless the lookup was destroyed first.
// A lookup that never answers holds nothing up: not the caller, and not the
// program's exit.

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tessarune {

class HostLookup
{
public:
    // found is empty when the lookup failed; error then says why.
    using Done = std::function<void(const QList<QHostAddress> &found, const QString &error)>;

    HostLookup(const QString &host, QObject *context, Done done);
    ~HostLookup(); // the answer, should it still come, is dropped
    HostLookup(const HostLookup &) = delete;
    HostLookup &operator=(const HostLookup &) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tessarune
