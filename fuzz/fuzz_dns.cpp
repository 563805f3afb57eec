// Any datagram that reaches port 5353: parse it as the responder and the
// browser do; what parses must build again and parse back to the same message.

#include "osc/oscquery/dns_message.h"

#include <cstdio>
#include <cstdlib>

using namespace tessarune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto m = dns::parse(data, size);
    if (!m)
        return 0;
    (void)dns::to_debug_string(*m);
    for (const auto *section : {&m->answers, &m->authorities, &m->additionals}) {
        for (const dns::Record &r : *section) {
            if (!r.same_data(r))
                std::abort();
        }
    }
    // Building may refuse only what exceeds the size a datagram may have.
    const auto bytes = dns::build(*m);
    if (!bytes) {
        if (size <= 512)
            std::fprintf(stderr, "fuzz_dns: a small parsed message does not build: %s\n",
                         dns::to_debug_string(*m).c_str()),
                std::abort();
        return 0;
    }
    dns::Message expected = *m;
    for (auto *section : {&expected.answers, &expected.authorities, &expected.additionals}) {
        for (dns::Record &r : *section) {
            if (r.type == dns::type::TXT && r.txt.empty())
                r.txt = {""};
        }
    }
    const auto again = dns::parse(bytes->data(), bytes->size());
    if (!again || !(*again == expected)) {
        std::fprintf(stderr, "fuzz_dns: changed on its way through build: %s\n", dns::to_debug_string(*m).c_str());
        std::abort();
    }
    return 0;
}
