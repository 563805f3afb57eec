#pragma once
// What a balloon shows of a copied text: a balloon is laid out to fit all of
// its text, so a long one would be drawn thousands of pixels tall.

#include <QString>

namespace tessarune {

inline constexpr int BALLOON_PREVIEW_CODE_POINTS = 120;
inline constexpr int BALLOON_PREVIEW_LINES = 4;

// text cut to its first BALLOON_PREVIEW_LINES lines and at most
// BALLOON_PREVIEW_CODE_POINTS code points, with "…" where anything was cut.
QString balloon_preview(const QString &text);

} // namespace tessarune
