#include "osc/osc_sender.h"

#include "config/text.h"

namespace tessarune {

QString chatbox_announcement(const QString &copied_text)
{
    return left_code_points(QStringLiteral("\U0001F4CB コピーしました: ") + copied_text, CHATBOX_MAX_CODE_POINTS);
}

std::shared_ptr<OscSender> OscSender::create(const QString &numeric_host, quint16 port, QString &error)
{
    std::string why;
    auto socket = platform::UdpSendSocket::open(numeric_host.toStdString(), port, why);
    if (!socket) {
        error = QString::fromStdString(why);
        return nullptr;
    }
    return std::make_shared<OscSender>(std::move(socket));
}

bool OscSender::send(const std::string &address, const std::vector<osc::Value> &args, QString &error) const
{
    const std::vector<uint8_t> bytes = osc::encode_message(address, args);
    std::string why;
    if (socket_->send(bytes.data(), bytes.size(), why))
        return true;
    error = QString::fromStdString(why);
    return false;
}

bool OscSender::send_chatbox(const QString &copied_text, QString &error) const
{
    return send(CHATBOX_ADDRESS, {chatbox_announcement(copied_text).toStdString(), true, false}, error);
}

bool OscSender::send_reset(const QString &name, QString &error) const
{
    return send(PARAM_PREFIX + name.toStdString(), {false}, error);
}

} // namespace tessarune
