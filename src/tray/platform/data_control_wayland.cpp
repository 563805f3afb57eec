// The interface tables of the two data-control protocols, laid out as
// wayland-scanner lays out its "private-code" output. A message's signature
// has one character per argument: n a new object, o an object (? may be
// null), s a string, h a file descriptor; a leading number is the version
// that added the message. Its types list has one entry per argument, the
// interface of an object argument, null for the others.

#include "tray/platform/data_control_wayland.h"

#include <wayland-client-protocol.h>

namespace tessarune::wayland {
namespace {

// Opcodes shared by both protocols.
constexpr uint32_t MANAGER_CREATE_DATA_SOURCE = 0;
constexpr uint32_t MANAGER_GET_DATA_DEVICE = 1;
constexpr uint32_t MANAGER_DESTROY = 2;
constexpr uint32_t DEVICE_SET_SELECTION = 0;
constexpr uint32_t SOURCE_OFFER = 0;
// device.destroy, source.destroy and offer.destroy
constexpr uint32_t OBJECT_DESTROY = 1;

// wl_message takes its types list as a pointer to non-const pointers, so the
// lists cannot be const themselves; nothing writes them.
const wl_interface *NO_TYPES[] = {nullptr, nullptr};

// --- ext_data_control_v1 (every interface at version 1) ---

extern const wl_interface EXT_MANAGER;
extern const wl_interface EXT_DEVICE;
extern const wl_interface EXT_SOURCE;
extern const wl_interface EXT_OFFER;

const wl_interface *EXT_SOURCE_TYPE[] = {&EXT_SOURCE};
const wl_interface *EXT_DEVICE_SEAT_TYPES[] = {&EXT_DEVICE, &wl_seat_interface};
const wl_interface *EXT_OFFER_TYPE[] = {&EXT_OFFER};

const wl_message EXT_MANAGER_REQUESTS[] = {
    {"create_data_source", "n", EXT_SOURCE_TYPE},
    {"get_data_device", "no", EXT_DEVICE_SEAT_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message EXT_DEVICE_REQUESTS[] = {
    {"set_selection", "?o", EXT_SOURCE_TYPE},
    {"destroy", "", NO_TYPES},
    {"set_primary_selection", "?o", EXT_SOURCE_TYPE},
};
const wl_message EXT_DEVICE_EVENTS[] = {
    {"data_offer", "n", EXT_OFFER_TYPE},
    {"selection", "?o", EXT_OFFER_TYPE},
    {"finished", "", NO_TYPES},
    {"primary_selection", "?o", EXT_OFFER_TYPE},
};
const wl_message EXT_SOURCE_REQUESTS[] = {
    {"offer", "s", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message EXT_SOURCE_EVENTS[] = {
    {"send", "sh", NO_TYPES},
    {"cancelled", "", NO_TYPES},
};
const wl_message EXT_OFFER_REQUESTS[] = {
    {"receive", "sh", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message EXT_OFFER_EVENTS[] = {
    {"offer", "s", NO_TYPES},
};

const wl_interface EXT_MANAGER = {"ext_data_control_manager_v1", 1, 3, EXT_MANAGER_REQUESTS, 0, nullptr};
const wl_interface EXT_DEVICE = {"ext_data_control_device_v1", 1, 3, EXT_DEVICE_REQUESTS, 4, EXT_DEVICE_EVENTS};
const wl_interface EXT_SOURCE = {"ext_data_control_source_v1", 1, 2, EXT_SOURCE_REQUESTS, 2, EXT_SOURCE_EVENTS};
const wl_interface EXT_OFFER = {"ext_data_control_offer_v1", 1, 2, EXT_OFFER_REQUESTS, 1, EXT_OFFER_EVENTS};

// --- wlr_data_control_unstable_v1 (manager and device at version 2, which
// added the primary selection; the writer binds version 1) ---

extern const wl_interface WLR_MANAGER;
extern const wl_interface WLR_DEVICE;
extern const wl_interface WLR_SOURCE;
extern const wl_interface WLR_OFFER;

const wl_interface *WLR_SOURCE_TYPE[] = {&WLR_SOURCE};
const wl_interface *WLR_DEVICE_SEAT_TYPES[] = {&WLR_DEVICE, &wl_seat_interface};
const wl_interface *WLR_OFFER_TYPE[] = {&WLR_OFFER};

const wl_message WLR_MANAGER_REQUESTS[] = {
    {"create_data_source", "n", WLR_SOURCE_TYPE},
    {"get_data_device", "no", WLR_DEVICE_SEAT_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message WLR_DEVICE_REQUESTS[] = {
    {"set_selection", "?o", WLR_SOURCE_TYPE},
    {"destroy", "", NO_TYPES},
    {"set_primary_selection", "2?o", WLR_SOURCE_TYPE},
};
const wl_message WLR_DEVICE_EVENTS[] = {
    {"data_offer", "n", WLR_OFFER_TYPE},
    {"selection", "?o", WLR_OFFER_TYPE},
    {"finished", "", NO_TYPES},
    {"primary_selection", "2?o", WLR_OFFER_TYPE},
};
const wl_message WLR_SOURCE_REQUESTS[] = {
    {"offer", "s", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message WLR_SOURCE_EVENTS[] = {
    {"send", "sh", NO_TYPES},
    {"cancelled", "", NO_TYPES},
};
const wl_message WLR_OFFER_REQUESTS[] = {
    {"receive", "sh", NO_TYPES},
    {"destroy", "", NO_TYPES},
};
const wl_message WLR_OFFER_EVENTS[] = {
    {"offer", "s", NO_TYPES},
};

const wl_interface WLR_MANAGER = {"zwlr_data_control_manager_v1", 2, 3, WLR_MANAGER_REQUESTS, 0, nullptr};
const wl_interface WLR_DEVICE = {"zwlr_data_control_device_v1", 2, 3, WLR_DEVICE_REQUESTS, 4, WLR_DEVICE_EVENTS};
const wl_interface WLR_SOURCE = {"zwlr_data_control_source_v1", 1, 2, WLR_SOURCE_REQUESTS, 2, WLR_SOURCE_EVENTS};
const wl_interface WLR_OFFER = {"zwlr_data_control_offer_v1", 1, 2, WLR_OFFER_REQUESTS, 1, WLR_OFFER_EVENTS};

const DataControlProtocol EXT = {"ext_data_control_manager_v1", &EXT_MANAGER, &EXT_DEVICE, &EXT_SOURCE, &EXT_OFFER};
const DataControlProtocol WLR = {"zwlr_data_control_manager_v1", &WLR_MANAGER, &WLR_DEVICE, &WLR_SOURCE, &WLR_OFFER};

} // namespace

const DataControlProtocol &ext_data_control()
{
    return EXT;
}

const DataControlProtocol &wlr_data_control()
{
    return WLR;
}

wl_proxy *create_data_source(const DataControlProtocol &protocol, wl_proxy *manager)
{
    return wl_proxy_marshal_flags(manager, MANAGER_CREATE_DATA_SOURCE, protocol.source, wl_proxy_get_version(manager),
                                  0, nullptr);
}

wl_proxy *get_data_device(const DataControlProtocol &protocol, wl_proxy *manager, wl_proxy *seat)
{
    return wl_proxy_marshal_flags(manager, MANAGER_GET_DATA_DEVICE, protocol.device, wl_proxy_get_version(manager), 0,
                                  nullptr, seat);
}

void offer(wl_proxy *source, const char *mime_type)
{
    wl_proxy_marshal_flags(source, SOURCE_OFFER, nullptr, wl_proxy_get_version(source), 0, mime_type);
}

void set_selection(wl_proxy *device, wl_proxy *source)
{
    wl_proxy_marshal_flags(device, DEVICE_SET_SELECTION, nullptr, wl_proxy_get_version(device), 0, source);
}

void destroy_manager(wl_proxy *manager)
{
    wl_proxy_marshal_flags(manager, MANAGER_DESTROY, nullptr, wl_proxy_get_version(manager), WL_MARSHAL_FLAG_DESTROY);
}

void destroy_object(wl_proxy *device_source_or_offer)
{
    wl_proxy_marshal_flags(device_source_or_offer, OBJECT_DESTROY, nullptr,
                           wl_proxy_get_version(device_source_or_offer), WL_MARSHAL_FLAG_DESTROY);
}

} // namespace tessarune::wayland
