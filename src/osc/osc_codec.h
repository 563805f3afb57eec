#pragma once

// OSC 1.0 wire format: decoding of received datagrams and encoding of the
// messages we send. Pure functions on std types, so the socket layer and the
// tests can use them without any event loop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarune::osc {

struct Nil
{ // N
    bool operator==(const Nil &) const = default;
};
struct Impulse
{ // I ("infinitum" in OSC 1.0, "impulse" in 1.1)
    bool operator==(const Impulse &) const = default;
};
struct TimeTag
{ // t: NTP format, seconds in the high 32 bits, fraction in the low 32
    uint64_t value;
    bool operator==(const TimeTag &) const = default;
};
struct Midi
{ // m: port id, status byte, data1, data2
    std::array<uint8_t, 4> bytes;
    bool operator==(const Midi &) const = default;
};
struct Rgba
{ // r: 0xRRGGBBAA
    uint32_t value;
    bool operator==(const Rgba &) const = default;
};
struct Symbol
{ // S: a string, tagged differently
    std::string value;
    bool operator==(const Symbol &) const = default;
};
struct Char
{ // c: 32-bit word, ASCII character in the low byte
    uint32_t value;
    bool operator==(const Char &) const = default;
};
using Blob = std::vector<uint8_t>; // b

using Value = std::variant<int32_t, float, std::string, Blob, bool, Nil, Impulse, int64_t, double, TimeTag, Char, Rgba,
                           Midi, Symbol>;

struct Message
{
    std::string address;
    std::vector<Value> args;
    bool operator==(const Message &) const = default;
};

// Bundles nest at most this deep (the outermost bundle is depth 1); deeper
// datagrams are refused so a hostile sender cannot exhaust the stack.
inline constexpr int MAX_BUNDLE_DEPTH = 16;

// Decodes one UDP datagram, a message or a bundle (nested bundles are walked
// depth-first, so messages come out in the order they were written; timetags
// are ignored), and appends the messages to out. Returns false and leaves out
// untouched when the datagram is malformed anywhere. Strict on purpose: every
// string needs its NUL and zero padding inside its padded length, blobs need
// zero padding, a message needs a ',' type tag string, and no bytes may follow
// the last argument. Array tags '[' ']' are refused like any other unknown tag:
// nothing we listen for uses them. Strings are kept as bytes, valid UTF-8 or not.
bool decode_packet(const uint8_t *data, std::size_t size, std::vector<Message> &out) noexcept;

// Encodes one message. A string, symbol or address holding a NUL byte is cut
// at it: an OSC string cannot carry one. The address is written as given.
std::vector<uint8_t> encode_message(std::string_view address, const std::vector<Value> &args);

// Encodes a bundle around already encoded elements (messages or bundles).
std::vector<uint8_t> encode_bundle(TimeTag time, const std::vector<std::vector<uint8_t>> &elements);

// The OSC type tag character of a value: 'i', 'f', 's', 'b', 'T'/'F', 'N', 'I',
// 'h', 'd', 't', 'c', 'r', 'm', 'S'.
char type_tag(const Value &v);

// Whether a received parameter value counts as "on".
bool is_truthy(const Value &v);

// A short rendering for log lines and test failures: "T", "1", "0.5", "\"abc\"".
// Integral floats keep a ".0"; int64 and double carry an "h" / "d" suffix so the
// type is visible; control bytes and invalid UTF-8 in strings are escaped.
std::string to_debug_string(const Value &v);
std::string to_debug_string(const Message &m);

} // namespace tessarune::osc
