#include "tray/quickcopy_menu.h"

#include "base/text.h"
#include "tray/texts.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace tessarune {
namespace {

const QChar ELLIPSIS(0x2026);
// Where set_menu_label keeps an action's label as the user reads it, for
// the exported menu.
const char *const LABEL_PROPERTY = "tessarune_label";

QString elided(const QString &text, qsizetype code_points)
{
    if (code_point_count(text) <= code_points)
        return text;
    return left_code_points(text, code_points) + ELLIPSIS;
}

// Numbers of the first and last entry under item (1-based, table order of
// the shown entries).
struct Span
{
    std::size_t first;
    std::size_t last;
};

// Folds items (each with its span) into submenus of at most
// QUICKCOPY_MENU_ENTRIES items, titled by the entries they cover.
std::vector<std::pair<QuickCopyItem, Span>> fold(std::vector<std::pair<QuickCopyItem, Span>> items)
{
    std::vector<std::pair<QuickCopyItem, Span>> groups;
    for (std::size_t start = 0; start < items.size(); start += QUICKCOPY_MENU_ENTRIES) {
        const std::size_t end = std::min(items.size(), start + QUICKCOPY_MENU_ENTRIES);
        // A lone submenu left over needs no submenu of its own around it.
        if (end - start == 1 && items[start].first.is_submenu()) {
            groups.push_back(std::move(items[start]));
            continue;
        }
        const Span span{items[start].second.first, items[end - 1].second.last};
        QuickCopyItem group{texts::menu_more_entries(span.first, span.last), {}, {}};
        group.children.reserve(end - start);
        for (std::size_t i = start; i < end; ++i)
            group.children.push_back(std::move(items[i].first));
        groups.emplace_back(std::move(group), span);
    }
    return groups;
}

void add_items(QMenu &menu, QAction *before, const std::vector<QuickCopyItem> &items, const QIcon &icon,
               const std::function<void(const QString &)> &copy, std::vector<QAction *> *made)
{
    for (const QuickCopyItem &item : items) {
        QAction *action = nullptr;
        if (item.is_submenu()) {
            // A child of the menu above it, so it goes when that menu goes.
            auto *submenu = new QMenu(&menu);
            add_items(*submenu, nullptr, item.children, icon, copy, nullptr);
            action = submenu->menuAction();
            set_menu_label(*action, item.label);
            menu.insertAction(before, action);
        } else {
            action = new QAction(icon, QString(), &menu);
            set_menu_label(*action, item.label);
            // Also where menus hide icons by default: the mark says the entry copies.
            action->setIconVisibleInMenu(true);
            QObject::connect(action, &QAction::triggered, &menu, [copy, text = item.text] { copy(text); });
            menu.insertAction(before, action);
        }
        if (made)
            made->push_back(action);
    }
}

} // namespace

std::vector<QuickCopyLink> quickcopy_links(const QList<Link> &links)
{
    std::vector<QuickCopyLink> entries;
    for (const Link &link : links) {
        QuickCopyLink entry{trim_text(link.param), trim_text(link.text)};
        if (!entry.text.isEmpty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

QString quickcopy_label(const QString &param, const QString &text)
{
    QString label;
    if (!param.isEmpty()) {
        QString shown = param;
        shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
        label = QLatin1Char('[') + elided(shown, QUICKCOPY_PARAM_CODE_POINTS) + QStringLiteral("] ");
    }
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return elided(label + shown, QUICKCOPY_LABEL_CODE_POINTS);
}

QString menu_text(const QString &label, MenuHost host)
{
    QString text = label;
    switch (host) {
    case MenuHost::Qt: return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    case MenuHost::DBusMenu: return text.replace(QLatin1Char('_'), QStringLiteral("__"));
    }
    return text;
}

void set_menu_label(QAction &action, const QString &label)
{
    action.setProperty(LABEL_PROPERTY, label);
    action.setText(menu_text(label, MenuHost::Qt));
}

QString menu_label(const QAction &action)
{
    if (const QVariant label = action.property(LABEL_PROPERTY); label.isValid())
        return label.toString();
    // Qt's form: "&&" is one "&", a single "&" marks the next character.
    const QString text = action.text();
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        label.append(text.at(i));
    }
    return label;
}

std::vector<QuickCopyItem> quickcopy_layout(const std::vector<QuickCopyLink> &links)
{
    std::vector<QuickCopyItem> top;
    const std::size_t shown = std::min(links.size(), QUICKCOPY_MENU_ENTRIES);
    top.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i)
        top.push_back({quickcopy_label(links[i].param, links[i].text), links[i].text, {}});

    std::vector<std::pair<QuickCopyItem, Span>> rest;
    rest.reserve(links.size() - shown);
    for (std::size_t i = shown; i < links.size(); ++i)
        rest.emplace_back(QuickCopyItem{quickcopy_label(links[i].param, links[i].text), links[i].text, {}},
                          Span{i + 1, i + 1});
    if (rest.empty())
        return top;
    // Entries into submenus, then those submenus into larger ones until the
    // menu itself holds no more submenus than a submenu holds entries.
    do
        rest = fold(std::move(rest));
    while (rest.size() > QUICKCOPY_MENU_ENTRIES);
    for (auto &group : rest)
        top.push_back(std::move(group.first));
    return top;
}

QIcon quickcopy_icon()
{
    // Drawn for each size a menu asks for; a colour emoji in the label cost
    // most of the menu's first opening and some font engines cannot draw it.
    QIcon icon;
    for (const int size : {16, 24, 32, 48})
        icon.addFile(QStringLiteral(":/quickcopy/clipboard-%1.png").arg(size), QSize(size, size));
    return icon;
}

std::vector<QAction *> add_quickcopy_block(QMenu &menu, QAction *before, const std::vector<QuickCopyItem> &items,
                                           const std::function<void(const QString &text)> &copy)
{
    std::vector<QAction *> made;
    if (items.empty())
        return made;
    add_items(menu, before, items, quickcopy_icon(), copy, &made);
    auto *separator = new QAction(&menu);
    separator->setSeparator(true);
    menu.insertAction(before, separator);
    made.push_back(separator);
    return made;
}

void remove_quickcopy_block(QMenu &menu, std::vector<QAction *> &actions)
{
    for (QAction *action : actions) {
        menu.removeAction(action);
        // A submenu owns its action; disposing of the submenu disposes of both.
        if (QMenu *submenu = QMenu::menuInAction(action))
            delete submenu;
        else
            delete action;
    }
    actions.clear();
}

} // namespace tessarune
