// Any "config.json" a user's editor can leave behind: load it with
// load_config from a private folder, and check that a damaged file gives the
// defaults and is kept aside byte for byte, that a usable one gives a record
// of the current form, and that what we would save loads back to the very
// same record. Saving is switched off through the test seam, so the only
// writes are the target's own.

#include "config/config_store.h"
#include "config/settings.h"
#include "base/paths.h"
#include "base/text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace tessarune;

namespace {

std::unique_ptr<QTemporaryDir> home;

[[noreturn]] void fail(const char *what, const Config &cfg, const Config *other = nullptr)
{
    std::fprintf(stderr, "fuzz_config: %s\n  record: %s\n", what, cfg.dump(-1, ' ', true).c_str());
    if (other)
        std::fprintf(stderr, "  other:  %s\n", other->dump(-1, ' ', true).c_str());
    home.reset(); // the folder may be in memory: leave nothing behind
    std::abort();
}

void write_config_file(const QByteArray &bytes)
{
    QFile file(config_file());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort(); // the target's own folder: nothing the input can cause
}

QByteArray read_whole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The files load_config set aside in this round, by name.
QStringList set_aside()
{
    return QDir(config_dir()).entryList({QStringLiteral("config.json.broken-*")}, QDir::Files | QDir::Hidden);
}

void empty_folder()
{
    QDir dir(config_dir());
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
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
        const QString param = QString::fromStdString(link["param"].get<std::string>());
        const QString text = QString::fromStdString(link["text"].get<std::string>());
        if (trim_text(param) != param || trim_text(text) != text)
            fail("a migrated link keeps surrounding white space", cfg);
        if (param.compare(QLatin1String("tessarune1"), Qt::CaseInsensitive) == 0)
            fail("a tessarune1 link survived migration", cfg);
        params.insert(param.toLower());
    }
    for (const Link &def : parse_settings(DEFAULT_CONFIG).links) {
        if (!params.contains(def.param.toLower()))
            fail("a default link is missing after migration", cfg);
    }
    // What the bridge and the tray read from the record, written back unchanged.
    const Settings settings = parse_settings(cfg);
    Config again = cfg;
    write_settings(settings, again);
    if (again != cfg)
        fail("settings written back changed the record", cfg);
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
    // In memory where the system offers it: each input costs a few file operations.
    const QString shm = QStringLiteral("/dev/shm");
    home = QDir(shm).exists() ? std::make_unique<QTemporaryDir>(shm + QStringLiteral("/tessarune-fuzz-XXXXXX"))
                              : std::make_unique<QTemporaryDir>();
    qputenv("APPDATA", home->path().toUtf8());
    qputenv("HOME", home->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home->path().toUtf8());
    init_paths();
    if (!ensure_dirs())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    empty_folder();
    write_config_file(input);

    const Config loaded = load_config();
    if (const QStringList aside = set_aside(); !aside.isEmpty()) {
        // Damaged: the defaults, and the user's file kept exactly as it was.
        if (loaded != DEFAULT_CONFIG)
            fail("a damaged file did not give the defaults", loaded);
        if (aside.size() != 1 || read_whole(config_dir() + QLatin1Char('/') + aside.front()) != input)
            fail("a damaged file was not kept aside as it was", loaded);
        return 0;
    }
    // Usable: loading left the file as it was, or saved exactly the record it returned.
    if (const QByteArray now = read_whole(config_file());
        now != input && now != QByteArray::fromStdString(serialize_config(loaded)))
        fail("loading left the file neither as it was nor as the record it returned", loaded);
    check_migrated_form(loaded);

    // What save_config writes parses back to the same record...
    const std::string bytes = serialize_config(loaded);
    check_file_form(bytes, loaded);
    const Config parsed = Config::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || parsed != loaded)
        fail("the saved file parses as another record", loaded, &parsed);

    // ...and loading it is a fixed point: nothing left to repair or set aside.
    write_config_file(QByteArray::fromStdString(bytes));
    const Config again = load_config();
    if (!set_aside().isEmpty())
        fail("the saved file is refused at the next load", loaded);
    if (again != loaded)
        fail("the saved file loads as another record", loaded, &again);
    return 0;
}
