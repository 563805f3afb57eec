#pragma once
// "oscquery": how the listener shares the VR client's output port with other
// OSC programs. Absent means "auto", so the default file does not carry it.

#include "config/config_store.h"

#include <QString>

namespace tessarune {

enum class OscQueryMode {
    Auto,   // the configured port when free, else a free one advertised through OSCQuery
    Always, // always a free port, advertised
    Never,  // the configured port only, nothing advertised
};

// The mode of a record. A value other than the three names gives Auto and,
// when problem is given, a description of what was found instead.
OscQueryMode config_oscquery_mode(const Config &cfg, QString *problem = nullptr);

} // namespace tessarune
