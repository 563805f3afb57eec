// Any datagram a stranger can send: decode it as the listener does, pick the
// handlers as the dispatcher does, render and judge every value, and check
// that what we decode is exactly what we would encode.

#include "osc/osc_codec.h"
#include "osc/osc_dispatcher.h"
#include "osc/osc_pattern.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

using namespace tessarune;

namespace {

void fail(const char *what, const osc::Message *m = nullptr)
{
    std::fprintf(stderr, "fuzz_osc: %s\n", what);
    if (m)
        std::fprintf(stderr, "  message: %s\n", osc::to_debug_string(*m).c_str());
    std::abort();
}

// Message's own == says NaN != NaN; a round trip must keep the bits instead.
bool same_value(const osc::Value &a, const osc::Value &b)
{
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&b](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            const T &y = std::get<T>(b);
            if constexpr (std::is_same_v<T, float>)
                return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
            else if constexpr (std::is_same_v<T, double>)
                return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
            else
                return x == y;
        },
        a);
}

bool same_message(const osc::Message &a, const osc::Message &b)
{
    return a.address == b.address && a.args.size() == b.args.size()
           && std::equal(a.args.begin(), a.args.end(), b.args.begin(), same_value);
}

// The table a typical record maps, with names holding slashes and characters
// the pattern syntax gives meaning to elsewhere.
const OscDispatcher &dispatcher()
{
    static const OscDispatcher d = [] {
        OscDispatcher t;
        for (const char *name : {"url01", "url02", "url03", "playlist01", "image03", "FT/v2/EyeLeftX", "a-b", "日本"})
            t.map(std::string("/avatar/parameters/") + name);
        t.map("/chatbox/input");
        return t;
    }();
    return d;
}

void check_dispatch(const osc::Message &m)
{
    const OscDispatcher &d = dispatcher();
    const std::vector<std::string> hits = d.match(m.address);
    const auto &mapped = d.addresses();
    const bool is_mapped = std::find(mapped.begin(), mapped.end(), m.address) != mapped.end();
    if (is_mapped) {
        if (hits != std::vector<std::string>{m.address})
            fail("a mapped address must select itself alone", &m);
        return;
    }
    if (!osc::has_pattern_chars(m.address)) {
        if (!hits.empty())
            fail("a plain unmapped address selected something", &m);
        return;
    }
    // A pattern selects exactly the mapped addresses it matches, in mapping order.
    std::vector<std::string> expected;
    for (const std::string &a : mapped) {
        if (osc::pattern_match(m.address, a))
            expected.push_back(a);
    }
    if (hits != expected)
        fail("dispatcher and pattern_match disagree", &m);
}

void check_values(const osc::Message &m)
{
    if (osc::to_debug_string(m).empty())
        fail("empty rendering", &m);
    for (const osc::Value &v : m.args) {
        (void)osc::is_truthy(v);
        if (osc::to_debug_string(v).empty())
            fail("empty value rendering", &m);
        if (std::string("ifsbTFNIhdtcrmS").find(osc::type_tag(v)) == std::string::npos)
            fail("unknown type tag", &m);
    }
}

void check_round_trip(const osc::Message &m)
{
    // Decoded strings end at their NUL, so the encoder can write every one.
    const std::vector<uint8_t> bytes = osc::encode_message(m.address, m.args);
    std::vector<osc::Message> again;
    if (!osc::decode_packet(bytes.data(), bytes.size(), again) || again.size() != 1)
        fail("an encoded message does not decode", &m);
    if (!same_message(again.front(), m))
        fail("a message changed on its way through the encoder", &m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // A sentinel in front: a refused datagram must leave out untouched.
    const osc::Message sentinel{"/sentinel", {int32_t{1}}};
    std::vector<osc::Message> out{sentinel};
    const bool ok = osc::decode_packet(data, size, out);
    if (out.empty() || !same_message(out.front(), sentinel))
        fail("decode_packet disturbed what was already in out");
    if (!ok) {
        if (out.size() != 1)
            fail("a refused datagram left messages behind");
        return 0;
    }
    out.erase(out.begin()); // an empty bundle is valid and leaves nothing

    const bool is_bundle = size >= 8 && std::equal(data, data + 8, "#bundle");
    if (!is_bundle) {
        // Decoding is strict, so a plain message re-encodes to its very bytes.
        if (out.size() != 1)
            fail("a plain message decoded to several");
        const std::vector<uint8_t> bytes = osc::encode_message(out.front().address, out.front().args);
        if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data))
            fail("re-encoding a message did not give its bytes back", &out.front());
    }

    std::vector<std::vector<uint8_t>> elements;
    for (const osc::Message &m : out) {
        if (m.address.empty() || m.address.front() != '/')
            fail("decoded an address without its leading '/'", &m);
        check_dispatch(m);
        check_values(m);
        check_round_trip(m);
        // The address as the pattern, the other decoded addresses and itself as targets.
        for (const osc::Message &other : out)
            (void)osc::pattern_match(m.address, other.address);
        if (!osc::has_pattern_chars(m.address) && !osc::pattern_match(m.address, m.address))
            fail("a plain address does not match itself", &m);
        elements.push_back(osc::encode_message(m.address, m.args));
    }

    // The flattened bundle holds the same messages in the same order.
    const std::vector<uint8_t> bundle = osc::encode_bundle(osc::TimeTag{1}, elements);
    std::vector<osc::Message> flat;
    if (!osc::decode_packet(bundle.data(), bundle.size(), flat) || flat.size() != out.size()
        || !std::equal(flat.begin(), flat.end(), out.begin(), same_message))
        fail("the messages did not survive a bundle of their own");
    return 0;
}
