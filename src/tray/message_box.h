#pragma once
// The settings dialog's modal message boxes go through here, so that tests can
// answer them instead of leaving a box waiting for a click.

#include <QString>

#include <functional>

class QWidget;

namespace tessarune {

enum class MessageKind { Information, Warning };

using MessageBoxHook =
    std::function<void(QWidget *parent, MessageKind kind, const QString &title, const QString &text)>;

// Shows a modal QMessageBox (information or warning), or hands it to the hook
// tests install. GUI thread only.
void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &text);

// An empty hook restores the real boxes.
void set_message_box_hook(MessageBoxHook hook);

} // namespace tessarune
