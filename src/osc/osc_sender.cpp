#include "osc/osc_sender.h"

#include <QTextBoundaryFinder>

namespace tessarune {

QString chatbox_announcement(const QString &copied_text)
{
    // An OSC string ends at its first NUL, so one inside the text would cut
    // the announcement short: it is left out.
    QString full = QStringLiteral("\U0001F4CB コピーしました: ") + copied_text;
    full.remove(QChar(u'\0'));
    // Cut at the last character boundary at or before the limit, so that an
    // emoji sequence or a letter with its marks is never split.
    qsizetype limit = 0;
    for (qsizetype count = 0; limit < full.size() && count < CHATBOX_MAX_CODE_POINTS; ++count)
        limit +=
            full.at(limit).isHighSurrogate() && limit + 1 < full.size() && full.at(limit + 1).isLowSurrogate() ? 2 : 1;
    if (limit == full.size())
        return full;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, full);
    graphemes.setPosition(limit);
    if (!graphemes.isAtBoundary())
        graphemes.toPreviousBoundary();
    return full.left(graphemes.position() < 0 ? 0 : graphemes.position());
}

std::shared_ptr<OscSender> OscSender::create(const QString &numeric_host, quint16 port, QString *error)
{
    std::string why;
    std::unique_ptr<platform::UdpSendSocket> socket;
    if (!platform::UdpSendSocket::open(numeric_host.toStdString(), port, socket, &why)) {
        if (error)
            *error = QString::fromStdString(why);
        return nullptr;
    }
    return std::make_shared<OscSender>(std::move(socket));
}

bool OscSender::send(const std::string &address, const std::vector<osc::Value> &args, QString *error) const
{
    const std::vector<uint8_t> bytes = osc::encode_message(address, args);
    std::string why;
    if (socket_->send(bytes.data(), bytes.size(), &why))
        return true;
    if (error)
        *error = QString::fromStdString(why);
    return false;
}

bool OscSender::send_chatbox(const QString &copied_text, QString *error) const
{
    return send(CHATBOX_ADDRESS, {chatbox_announcement(copied_text).toStdString(), true, false}, error);
}

bool OscSender::send_reset(const QString &name, QString *error) const
{
    return send(PARAM_PREFIX + name.toStdString(), {false}, error);
}

} // namespace tessarune
