#pragma once
// The settings dialog's modal message boxes. The dialog is handed the way to
// show them, so that a test can answer them instead of leaving a box waiting
// for a click.

#include <QString>

#include <functional>

class QWidget;

namespace tessarune {

enum class MessageKind { Information, Warning };

// Shows a message box over parent and returns once it is answered.
using MessageBoxShower =
    std::function<void(QWidget *parent, MessageKind kind, const QString &title, const QString &text)>;

// The real one: a modal QMessageBox (information or warning). GUI thread only.
void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &text);

} // namespace tessarune
