#pragma once
// The settings as the program uses them, read once from the stored document
// (config_store.h) and written back into it. Every reader of the record works
// on these types; only the parser and the writer know the JSON.

#include "config/config_store.h"
#include "config/oscquery_mode.h"

#include <QList>
#include <QString>

namespace tessarune {

// One row of the table: an avatar parameter and the text it copies.
struct Link
{
    QString param; // as stored, "" when missing or not a string
    // "text" when a non-empty string, else an older file's "url" when a
    // non-empty string, else "".
    QString text;

    bool operator==(const Link &) const = default;
};

// An address and a port, as the record gives them. A record whose endpoint
// cannot be used still loads; problem says why, and starting the bridge on it
// fails with that reason.
struct Endpoint
{
    QString host;
    quint16 port = 0;
    QString port_as_written; // for log lines: "9000" whether stored as a number or a string
    QString problem;         // empty when host and port can be used

    bool operator==(const Endpoint &) const = default;
};

struct Settings
{
    // The switches. What each is called in the document is in settings.cpp
    // (SWITCHES); its value here is its fallback for a document without it.
    bool enabled = true;
    bool run_at_login = true;
    bool send_chatbox = false;
    QList<Link> links;
    Endpoint listen; // "vrc_out_ip":"vrc_out_port", where the VR client sends
    Endpoint send;   // "vrc_in_ip":"vrc_in_port", where the VR client listens
    OscQueryMode oscquery = OscQueryMode::Auto;
    QString oscquery_problem; // what "oscquery" held instead of a known mode

    bool operator==(const Settings &) const = default;
};

// The settings of a document; any document gives some (absent or unusable
// values get their fallbacks, or an Endpoint::problem).
Settings parse_settings(const Config &doc);

// Writes settings into the document they were read from. Only what differs
// from the document changes, at its place: unknown keys, unchanged links with
// all their members and the order of everything stay as they were; settings
// read from doc write it back byte for byte. A changed link is written as
// "param", "text"; a changed value the document lacks is added at the end.
void write_settings(const Settings &settings, Config &doc);

// What "保存" in the settings dialog does: writes settings into a copy of
// document, every switch included even where the document leaves one to its
// fallback, and saves that (save_config). On success document becomes the
// copy; on failure it stays as it was.
[[nodiscard]] bool store_settings(const Settings &settings, Config &document, QString *error = nullptr);

} // namespace tessarune
