#include "tray/message_box.h"

#include <QMessageBox>

#include <utility>

namespace tessarune {

namespace {

// Only ever touched on the GUI thread, like the boxes themselves.
MessageBoxHook &installed_hook()
{
    static MessageBoxHook hook;
    return hook;
}

} // namespace

void show_message_box(QWidget *parent, MessageKind kind, const QString &title, const QString &text)
{
    if (const MessageBoxHook &hook = installed_hook()) {
        hook(parent, kind, title, text);
        return;
    }
    switch (kind) {
    case MessageKind::Information: QMessageBox::information(parent, title, text); break;
    case MessageKind::Warning: QMessageBox::warning(parent, title, text); break;
    }
}

void set_message_box_hook(MessageBoxHook hook)
{
    installed_hook() = std::move(hook);
}

} // namespace tessarune
