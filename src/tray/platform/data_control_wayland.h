#pragma once
// The Wayland data-control protocols, as wayland-scanner would write their
// client side: the interface tables libwayland-client marshals with, and the
// few requests the clipboard writer sends. Debian 12's wayland-protocols has
// neither XML, and the part used here is small enough to read in full.
//
// The two protocols are one design under two names: "ext_data_control_v1"
// (wayland-protocols, staging) and its forerunner
// "wlr_data_control_unstable_v1" (wlroots). Their requests and events have the
// same opcodes and arguments, so the writer drives either through one table.

#include <wayland-client-core.h>

#include <cstdint>

namespace tessarune::wayland {

struct DataControlProtocol
{
    // The global's interface name, as the registry announces it.
    const char *global;
    const wl_interface *manager;
    const wl_interface *device;
    const wl_interface *source;
    const wl_interface *offer;
};

// ext_data_control_manager_v1 (preferred) and zwlr_data_control_manager_v1.
const DataControlProtocol &ext_data_control();
const DataControlProtocol &wlr_data_control();

// Events of a device, in opcode order (a libwayland listener).
struct DeviceListener
{
    void (*data_offer)(void *data, wl_proxy *device, wl_proxy *offer);
    void (*selection)(void *data, wl_proxy *device, wl_proxy *offer);
    void (*finished)(void *data, wl_proxy *device);
    void (*primary_selection)(void *data, wl_proxy *device, wl_proxy *offer);
};

// Events of a source, in opcode order.
struct SourceListener
{
    void (*send)(void *data, wl_proxy *source, const char *mime_type, int32_t fd);
    void (*cancelled)(void *data, wl_proxy *source);
};

// manager.create_data_source
wl_proxy *create_data_source(const DataControlProtocol &protocol, wl_proxy *manager);
// manager.get_data_device(seat)
wl_proxy *get_data_device(const DataControlProtocol &protocol, wl_proxy *manager, wl_proxy *seat);
// source.offer(mime_type); only before the source is set as the selection.
void offer(wl_proxy *source, const char *mime_type);
// device.set_selection(source)
void set_selection(wl_proxy *device, wl_proxy *source);
// The destructor request of any of the four (opcode 1 of device, source and
// offer, 2 of the manager), which also frees the proxy.
void destroy_manager(wl_proxy *manager);
void destroy_object(wl_proxy *device_source_or_offer);

} // namespace tessarune::wayland
