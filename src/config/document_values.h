#pragma once
// Values read out of the stored document, the same way by the settings parser
// and the migration. Only config/ includes this.

#include "config/config_store.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <string>

namespace tessarune::document {

inline QString from_json_string(const Config &value)
{
    // QString::fromUtf8 drops a leading U+FEFF; inside a value it is the
    // user's character and must survive every load and save.
    const auto &s = value.get_ref<const std::string &>();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
}

// "links" as an array, or an empty array when absent or of another type.
inline const Config &links_of(const Config &doc)
{
    static const Config empty = Config::array();
    if (!doc.is_object())
        return empty;
    const auto it = doc.find("links");
    return it != doc.end() && it->is_array() ? *it : empty;
}

// A link's "param" when it is a string, else "".
inline QString link_param(const Config &link)
{
    if (!link.is_object())
        return {};
    const auto it = link.find("param");
    return it != link.end() && it->is_string() ? from_json_string(*it) : QString();
}

} // namespace tessarune::document
