#include "base/text.h"

namespace tessarune {

QString trim_text(const QString &text)
{
    // QChar::isSpace covers Unicode's White_Space set (Zs, Zl, Zp, TAB..CR, NEL),
    // which is exactly what users expect to be stripped, U+3000 and U+00A0 included.
    return text.trimmed();
}

qsizetype code_point_count(const QString &text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

QString left_code_points(const QString &text, qsizetype n)
{
    qsizetype i = 0;
    for (qsizetype count = 0; i < text.size() && count < n; ++count) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            i += 2;
        else
            ++i;
    }
    return text.left(i);
}

} // namespace tessarune
