#pragma once
// The user's texts of a start that cannot take the configuration folder's
// lock over. Kept apart until they join the program's other texts.

#include <QString>

namespace tessarune::texts {

QString lock_box_title();
// A folder (not a file) is where the lock file belongs.
QString lock_is_a_folder(const QString &path);
// The lock left behind cannot be removed; reason is the system's word.
QString lock_cannot_be_removed(const QString &path, const QString &reason);
// A running process holds the lock but does not answer a later start.
QString lock_holder_silent(const QString &path);

} // namespace tessarune::texts
