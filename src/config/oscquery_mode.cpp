/*
 * Maps the "oscquery" value of a document to a mode by exact, case-sensitive comparison, with Auto
 * for whatever it does not recognise.
 */
#include "config/oscquery_mode.h"

namespace tessarune {

OscQueryMode config_oscquery_mode(const Config &cfg, QString *problem)
{
    const auto it = cfg.is_object() ? cfg.find("oscquery") : cfg.end();
    if (!cfg.is_object() || it == cfg.end())
        return OscQueryMode::Auto;
    if (it->is_string()) {
        const std::string &v = it->get_ref<const std::string &>();
        if (v == "auto")
            return OscQueryMode::Auto;
        if (v == "always")
            return OscQueryMode::Always;
        if (v == "never")
            return OscQueryMode::Never;
    }
    // Only a present but unknown value gets here, such as "Always" or true. The replace handler
    // keeps dump from throwing on invalid UTF-8.
    if (problem)
        *problem =
            QStringLiteral("\"oscquery\" is %1; expected \"auto\", \"always\" or \"never\"; using \"auto\"")
                .arg(QString::fromStdString(it->dump(-1, ' ', false, Config::error_handler_t::replace)).left(80));
    return OscQueryMode::Auto;
}

} // namespace tessarune
