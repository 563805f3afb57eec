#pragma once
// The one configuration record of the process, shared with the OSC handler
// threads as an immutable snapshot: a change builds a new record and swaps it
// in whole, so a reader sees the record before or after, never half-changed.

#include "config/config_store.h"

#include <memory>
#include <mutex>

namespace tessarune {

class SharedConfig
{
public:
    explicit SharedConfig(Config initial = Config::object())
        : current_(std::make_shared<const Config>(std::move(initial)))
    {}

    std::shared_ptr<const Config> get() const
    {
        const std::lock_guard lock(mutex_);
        return current_;
    }

    void replace(Config next)
    {
        auto snapshot = std::make_shared<const Config>(std::move(next));
        const std::lock_guard lock(mutex_);
        current_ = std::move(snapshot);
    }

    // Copies the current record, lets change edit the copy, swaps it in and
    // returns it. Only the GUI thread writes, so no change is lost between the
    // copy and the swap.
    template <typename Change>
    std::shared_ptr<const Config> update(Change &&change)
    {
        Config next = *get();
        change(next);
        replace(std::move(next));
        return get();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Config> current_;
};

} // namespace tessarune
