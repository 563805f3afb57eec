/*
 * Shortens text by lines first, then by code points, adding one ellipsis even if both limits cut.
 */
#include "tray/balloon_text.h"

#include "base/text.h"

namespace tessarune {

QString balloon_preview(const QString &text)
{
    QString preview = text;
    bool cut = false;
    qsizetype line_end = -1;
    for (int line = 0; line < BALLOON_PREVIEW_LINES; ++line) {
        line_end = preview.indexOf(QLatin1Char('\n'), line_end + 1);
        if (line_end < 0)
            break;
    }
    // Only a fourth newline cuts: "a\nb\nc\nd" has three and stays whole, while a trailing fourth
    // becomes the ellipsis.
    if (line_end >= 0) {
        preview.truncate(line_end);
        cut = true;
    }
    if (code_point_count(preview) > BALLOON_PREVIEW_CODE_POINTS) {
        preview = left_code_points(preview, BALLOON_PREVIEW_CODE_POINTS);
        cut = true;
    }
    return cut ? preview + QChar(0x2026) : preview;
}

} // namespace tessarune
