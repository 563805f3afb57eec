#pragma once
// DNS messages as multicast DNS uses them: header, questions and resource
// records, with the PTR, SRV, TXT and A data decoded. Pure functions, no
// sockets. Anything a stranger on the link sends goes through parse(), so every
// count, length and compression pointer is checked against the datagram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarune::dns {

namespace type {
constexpr uint16_t A = 1;
constexpr uint16_t PTR = 12;
constexpr uint16_t TXT = 16;
constexpr uint16_t AAAA = 28;
constexpr uint16_t SRV = 33;
constexpr uint16_t NSEC = 47;
constexpr uint16_t ANY = 255;
} // namespace type

constexpr uint16_t CLASS_IN = 1;
// The class field's top bit: "unicast response wanted" in a question,
// "cache flush" (the record is unique) in an answer.
constexpr uint16_t CLASS_TOP_BIT = 0x8000;

constexpr uint16_t FLAG_RESPONSE = 0x8000;
constexpr uint16_t FLAG_AUTHORITATIVE = 0x0400;
constexpr uint16_t FLAG_TRUNCATED = 0x0200;

// The largest datagram read or written (multicast DNS allows 9000 bytes).
constexpr std::size_t MAX_MESSAGE = 9000;

// Names are dotted, without the final dot; a '.' or '\' inside a label is
// written "\." or "\\", so every label survives parse -> build.
struct Question
{
    std::string name;
    uint16_t type = 0;
    uint16_t klass = CLASS_IN; // without the top bit
    bool unicast_response = false;

    bool operator==(const Question &) const = default;
};

struct Record
{
    std::string name;
    uint16_t type = 0;
    uint16_t klass = CLASS_IN; // without the top bit
    bool cache_flush = false;
    uint32_t ttl = 0;

    std::string target;           // PTR: the pointed-to name; SRV: the host
    uint16_t priority = 0;        // SRV
    uint16_t weight = 0;          // SRV
    uint16_t port = 0;            // SRV
    std::vector<std::string> txt; // TXT: the strings, in order
    uint32_t address = 0;         // A: IPv4, host order
    std::vector<uint8_t> rdata;   // any other type: the data as received

    bool operator==(const Record &) const = default;
    // Same name, type, class and data (TTL and cache-flush aside).
    bool same_data(const Record &other) const;
};

struct Message
{
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
    bool operator==(const Message &) const = default;
};

// nullopt for anything malformed: short or trailing-garbage-free sections are
// required, pointers must point backwards, names stay within 255 bytes.
// Bytes after the last counted record are ignored.
std::optional<Message> parse(const uint8_t *data, std::size_t size);

// The wire form, names compressed. nullopt when a name cannot be written (an
// empty or over-long label, a name over 255 bytes), a TXT string exceeds 255
// bytes, or the result would exceed MAX_MESSAGE.
std::optional<std::vector<uint8_t>> build(const Message &message);

// Case-insensitive comparison of two names (ASCII letters only, as DNS does).
bool same_name(const std::string &a, const std::string &b);

// One label escaped for use in a dotted name.
std::string escape_label(const std::string &label);

// The record or question rendered for logs and test failures.
std::string to_debug_string(const Record &r);
std::string to_debug_string(const Message &m);

} // namespace tessarune::dns
