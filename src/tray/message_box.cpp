/*
 * Turns a message kind into QMessageBox's matching static call, whose nested event loop runs until
 * the box is closed.
 */
#include "tray/message_box.h"

#include <QMessageBox>

namespace tessarune {

void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &text)
{
    switch (kind) {
    case MessageKind::Information: QMessageBox::information(parent, title, text); break;
    case MessageKind::Warning: QMessageBox::warning(parent, title, text); break;
    }
}

} // namespace tessarune
