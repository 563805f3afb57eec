#pragma once
// The quick-copy block of the tray menu: which entries it holds, how they are
// labelled, and how a table of any length is folded into submenus so the menu
// stays one column high enough for the fixed actions below it to stay on
// screen. The layout is plain data so it can be checked without a display.

#include "config/settings.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

class QAction;
class QIcon;
class QMenu;

namespace tessarune {

// Entries shown in the menu itself, and the most items any submenu holds.
inline constexpr std::size_t QUICKCOPY_MENU_ENTRIES = 15;
// Code points of the param inside the brackets, and of the whole label.
inline constexpr qsizetype QUICKCOPY_PARAM_CODE_POINTS = 20;
inline constexpr qsizetype QUICKCOPY_LABEL_CODE_POINTS = 40;

// A link that gets an entry: both parts trimmed, the text never empty.
struct QuickCopyLink
{
    QString param;
    QString text;
};

// One item of the block: an entry (label and the full text it copies) or a
// submenu (its title and its items).
struct QuickCopyItem
{
    QString label;
    QString text;
    std::vector<QuickCopyItem> children;

    bool is_submenu() const { return !children.empty(); }
};

// The links that make entries, in table order.
std::vector<QuickCopyLink> quickcopy_links(const QList<Link> &links);

// "[param] text", line feeds shown as spaces, the param cut at 20 code points
// and the whole at 40, each cut marked with "…": the label as the user reads it.
QString quickcopy_label(const QString &param, const QString &text);

// Who draws the menu: Qt itself (Windows, an XEmbed tray, a left click), or a
// StatusNotifier tray host from the menu the program exports over D-Bus
// (dbusmenu).
enum class MenuHost {
    Qt,
    DBusMenu,
};

// The text under which host shows label exactly as it is. Qt's own menus
// read "&" as a mnemonic marker ("&&" shows one); dbusmenu reads "_" as one
// ("__" shows one) and takes "&" as it is.
QString menu_text(const QString &label, MenuHost host);

// Labels action for Qt's own menu through menu_text and keeps the label,
// which the exported menu reads back with menu_label.
void set_menu_label(QAction &action, const QString &label);

// The label the user reads on action: the one set_menu_label kept, or the
// action's text with Qt's mnemonic markers taken out.
QString menu_label(const QAction &action);

// The first QUICKCOPY_MENU_ENTRIES entries, then submenus of that many titled
// by their range ("その他 16–30"); when those would be too many, they are
// grouped again the same way.
std::vector<QuickCopyItem> quickcopy_layout(const std::vector<QuickCopyLink> &links);

// The clipboard mark shown beside every entry.
QIcon quickcopy_icon();

// Inserts items in front of before, then the block's separator when there is
// anything; returns the block's top-level actions, separator last.
std::vector<QAction *> add_quickcopy_block(QMenu &menu, QAction *before, const std::vector<QuickCopyItem> &items,
                                           const std::function<void(const QString &text)> &copy);

// Removes and disposes of a block made by add_quickcopy_block; empties actions.
void remove_quickcopy_block(QMenu &menu, std::vector<QAction *> &actions);

} // namespace tessarune
