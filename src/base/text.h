#pragma once
// Text rules shared by every part of the program. Lengths are counted in
// Unicode code points, so a character outside the BMP counts once.

#include <QString>

namespace tessarune {

// Removes every Unicode white-space character (U+3000 and U+00A0 included) at both ends.
QString trim_text(const QString &text);

// Number of code points in text.
qsizetype code_point_count(const QString &text);

// The first n code points of text; never splits a surrogate pair.
QString left_code_points(const QString &text, qsizetype n);

} // namespace tessarune
