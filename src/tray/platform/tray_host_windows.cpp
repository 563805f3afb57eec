// The Windows shell's notification area is the only tray there, and it shows
// the balloons itself.

#include "tray/platform/tray_host.h"

namespace tessarune::platform {

bool tray_is_status_notifier()
{
    return false;
}

bool notify_desktop(const QString &, const QString &, const QIcon &, int)
{
    return false;
}

} // namespace tessarune::platform

namespace tessarune::platform {

// Nothing on the bus: there is none.
class StatusNotifierItem::Bus
{};

StatusNotifierItem::StatusNotifierItem(const QIcon &, const QString &, QMenu &, QObject *parent) : QObject(parent)
{}

StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_wanted(bool)
{}

bool StatusNotifierItem::is_shown() const
{
    return false;
}

} // namespace tessarune::platform
