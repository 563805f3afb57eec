// Qt's resolver threads, where the C library offers no asynchronous lookup.

#include "osc/platform/host_lookup.h"

#include <QHostInfo>

namespace tessarune {

struct HostLookup::State
{
    int id = -1;
};

HostLookup::HostLookup(const QString &host, QObject *context, Done done) : state_(std::make_shared<State>())
{
    state_->id = QHostInfo::lookupHost(host, context, [done = std::move(done)](const QHostInfo &info) {
        if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty())
            done(info.addresses(), {});
        else
            done({}, info.errorString());
    });
}

HostLookup::~HostLookup()
{
    QHostInfo::abortHostLookup(state_->id);
}

} // namespace tessarune
