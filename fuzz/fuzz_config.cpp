// Any "config.json" a user's editor can leave behind: read it as load_config
// reads it, migrate it, and check that what we would save loads back to the
// very same record and that loading it again changes nothing.
//
// The read mirrors load_config's file step without the disk (byte-order mark
// removed, parsed without exceptions, shape checked); saving is switched off
// through the test seam so an input costs no file system work.

#include "config/config_store.h"
#include "config/paths.h"
#include "config/text.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace tessarune;

namespace {

std::unique_ptr<QTemporaryDir> home;

[[noreturn]] void fail(const char *what, const Config &cfg, const Config *other = nullptr)
{
    std::fprintf(stderr, "fuzz_config: %s\n  record: %s\n", what, cfg.dump(-1, ' ', true).c_str());
    if (other)
        std::fprintf(stderr, "  other:  %s\n", other->dump(-1, ' ', true).c_str());
    std::abort();
}

// What load_config accepts from the file, or nothing when it would fall back
// to the defaults.
std::optional<Config> read_as_stored(QByteArray bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    Config parsed = Config::parse(bytes.cbegin(), bytes.cend(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !has_valid_shape(parsed))
        return std::nullopt;
    return parsed;
}

// What every migrated record must look like, whatever the file held.
void check_migrated_form(const Config &cfg)
{
    if (!cfg.is_object() || !cfg.contains("send_chatbox"))
        fail("migrated record lacks \"send_chatbox\"", cfg);
    const auto links = cfg.find("links");
    if (links == cfg.end() || !links->is_array())
        fail("migrated record lacks a \"links\" array", cfg);
    QSet<QString> params;
    for (const Config &link : *links) {
        if (!link.is_object() || link.size() != 2 || !link.contains("param") || !link.contains("text")
            || !link["param"].is_string() || !link["text"].is_string() || link.begin().key() != "param")
            fail("a migrated link is not {\"param\", \"text\"}", cfg);
        const QString param = link_param(link);
        const QString text = QString::fromStdString(link["text"].get<std::string>());
        if (trim_text(param) != param || trim_text(text) != text)
            fail("a migrated link keeps surrounding white space", cfg);
        if (param.compare(QLatin1String("tessarune1"), Qt::CaseInsensitive) == 0)
            fail("a tessarune1 link survived migration", cfg);
        params.insert(param.toLower());
    }
    for (const Config &def : config_links(DEFAULT_CONFIG)) {
        if (!params.contains(link_param(def).toLower()))
            fail("a default link is missing after migration", cfg);
    }
    // The readers the bridge and the tray use on the record.
    (void)config_enabled(cfg);
    (void)config_run_at_login(cfg);
    (void)config_send_chatbox(cfg);
}

void check_file_form(const std::string &bytes, const Config &cfg)
{
    if (bytes.starts_with("\xEF\xBB\xBF"))
        fail("the saved file starts with a byte-order mark", cfg);
    if (bytes.ends_with('\n') || bytes.ends_with('\r'))
        fail("the saved file ends with a line end", cfg);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool lf = bytes[i] == '\n';
        const bool cr = bytes[i] == '\r';
        if ((lf && (i == 0 || bytes[i - 1] != '\r')) || (cr && (i + 1 == bytes.size() || bytes[i + 1] != '\n')))
            fail("the saved file has a line end other than CRLF", cfg);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nothing below should reach the disk; if it ever did, it lands here.
    home = std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    qputenv("HOME", home->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home->path().toUtf8());
    init_paths();
    set_save_failure_for_testing(QStringLiteral("saving is off while fuzzing"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::optional<Config> stored =
        read_as_stored(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    if (!stored)
        return 0; // load_config would set the file aside and use the defaults

    const Config migrated = migrate_config(*stored);
    check_migrated_form(migrated);

    // What save_config writes must load back to the same record...
    const std::string bytes = serialize_config(migrated);
    check_file_form(bytes, migrated);
    const std::optional<Config> reloaded = read_as_stored(QByteArray::fromStdString(bytes));
    if (!reloaded)
        fail("the saved file does not load", migrated);
    if (*reloaded != migrated)
        fail("the saved file loads as another record", migrated, &*reloaded);

    // ...and loading that again is a fixed point: nothing more to repair.
    const Config again = migrate_config(*reloaded);
    if (again != migrated)
        fail("migrating a migrated record changed it", migrated, &again);

    if (QFileInfo::exists(CONFIG_FILE))
        fail("an input reached the disk", migrated);
    return 0;
}
