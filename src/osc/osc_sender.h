#pragma once
// The OSC sender towards the VR client's input. Any thread may send at once;
// each message is one datagram. Shared by whoever still uses it.

#include "osc/osc_codec.h"
#include "osc/platform/udp.h"

#include <QString>

#include <memory>

namespace tessarune {

inline constexpr const char *PARAM_PREFIX = "/avatar/parameters/";
inline constexpr const char *CHATBOX_ADDRESS = "/chatbox/input";
inline constexpr int CHATBOX_MAX_CODE_POINTS = 144;

// "📋 コピーしました: " + text without NULs, cut to at most 144 code points
// at a boundary between user-perceived characters.
QString chatbox_announcement(const QString &copied_text);

class OscSender
{
public:
    // host must already be numeric (see resolve_host). Null, with error set,
    // when no socket can be opened for it.
    static std::shared_ptr<OscSender> create(const QString &numeric_host, quint16 port, QString *error = nullptr);

    // Sends one message; false with error set when the socket refused it.
    bool send(const std::string &address, const std::vector<osc::Value> &args, QString *error = nullptr) const;

    // "/chatbox/input" ,sTF: the announcement, send now, no notification sound.
    bool send_chatbox(const QString &copied_text, QString *error = nullptr) const;

    // PARAM_PREFIX + name ,F: puts the avatar parameter back to false.
    bool send_reset(const QString &name, QString *error = nullptr) const;

    explicit OscSender(std::unique_ptr<platform::UdpSendSocket> socket) : socket_(std::move(socket)) {}

private:
    std::unique_ptr<platform::UdpSendSocket> socket_;
};

} // namespace tessarune
