// Brings a record read from an older file to the current form.

#include "config/config_store.h"

#include "base/text.h"
#include "config/document_values.h"

#include <QSet>

namespace tessarune {

using document::from_json_string;
using document::link_param;
using document::links_of;

Config migrate_config(Config cfg, bool *saved)
{
    if (saved)
        *saved = false;
    if (!cfg.is_object())
        return cfg;
    bool changed = false;
    Config links = Config::array();
    QSet<QString> seen_params;

    for (const Config &element : links_of(cfg)) {
        if (!element.is_object())
            continue;
        const QString param = trim_text(link_param(element));

        QString text;
        bool has_text = false;
        if (const auto it = element.find("text"); it != element.end() && it->is_string()) {
            text = from_json_string(*it);
            has_text = true;
        }
        if (text.isEmpty()) {
            // An empty "text" beside a filled "url" is an older file half-way
            // through an edit: the "url" is what every reader would have copied.
            if (const auto url = element.find("url");
                url != element.end() && url->is_string() && !url->get_ref<const std::string &>().empty()) {
                text = from_json_string(*url);
                has_text = true;
                changed = true;
            }
        }

        // No version of the program maps "tessarune1" any more: an older file's
        // row for it, in any mix of case, is dropped and the file rewritten
        // rather than carried on.
        if (param.compare(QLatin1String("tessarune1"), Qt::CaseInsensitive) == 0) {
            changed = true;
            continue;
        }
        // Judged after trimming, so that a row with no param and a blank text
        // goes now rather than at the next load: loading stays a fixed point.
        if (param.isEmpty() && (!has_text || trim_text(text).isEmpty()))
            continue;

        Config link = Config::object();
        link["param"] = param.toStdString();
        link["text"] = trim_text(text).toStdString();
        links.push_back(std::move(link));
        seen_params.insert(param.toLower());
    }

    for (const Config &def : links_of(DEFAULT_CONFIG)) {
        if (!seen_params.contains(link_param(def).toLower())) {
            links.push_back(def);
            changed = true;
        }
    }

    cfg["links"] = std::move(links);

    // Files from before the chat-box announcement lack its switch: it is
    // written, off, so that the user finds it in the file.
    if (!cfg.contains("send_chatbox")) {
        cfg["send_chatbox"] = DEFAULT_CONFIG.at("send_chatbox");
        changed = true;
    }

    if (changed) {
        save_config_logged(cfg);
        if (saved)
            *saved = true;
    }
    return cfg;
}

} // namespace tessarune
