#pragma once
// The one configuration record of the process, shared with the OSC handler
// threads as an immutable snapshot: a change builds a new record and swaps it
// in whole, so a reader sees the record before or after, never half-changed.

#include "config/config_store.h"
#include "config/settings.h"

#include <memory>
#include <mutex>

namespace tessarune {

// The stored document and the settings read from it, always in step.
struct ConfigRecord
{
    Config document;
    Settings settings;
};

class SharedConfig
{
public:
    explicit SharedConfig(Config initial = Config::object()) : current_(make(std::move(initial))) {}

    std::shared_ptr<const ConfigRecord> get() const
    {
        const std::lock_guard lock(mutex_);
        return current_;
    }

    // The settings of the current record, kept alive by the record.
    std::shared_ptr<const Settings> settings() const
    {
        const std::shared_ptr<const ConfigRecord> record = get();
        return {record, &record->settings};
    }

    void replace(Config next)
    {
        auto snapshot = make(std::move(next));
        const std::lock_guard lock(mutex_);
        current_ = std::move(snapshot);
    }

    // Copies the current document, lets change edit the copy, swaps it in and
    // returns it. Only the GUI thread writes, so no change is lost between the
    // copy and the swap.
    template <typename Change>
    std::shared_ptr<const ConfigRecord> update(Change &&change)
    {
        Config next = get()->document;
        change(next);
        replace(std::move(next));
        return get();
    }

    // Writes next into the current document (see write_settings) and swaps it in.
    std::shared_ptr<const ConfigRecord> update_settings(const Settings &next)
    {
        return update([&next](Config &doc) { write_settings(next, doc); });
    }

private:
    static std::shared_ptr<const ConfigRecord> make(Config document)
    {
        Settings settings = parse_settings(document);
        return std::make_shared<const ConfigRecord>(ConfigRecord{std::move(document), std::move(settings)});
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const ConfigRecord> current_;
};

} // namespace tessarune
