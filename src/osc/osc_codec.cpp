/*
 * Turns OSC datagrams into flat lists of messages, encodes messages and bundles back into bytes,
 * and tests or renders single values. Decoding starts in decode_packet and passes through
 * decode_element, which sends the bytes to the message or the bundle decoder; a bundle recurses
 * once per element, so nested messages come out in datagram order. Encoding writes the address,
 * then the type tags, then the arguments, and a bundle wraps elements that are already encoded.
 * read_arg, write_arg and type_tag must agree on each tag and its byte layout. The visitors stop
 * the build when a Value alternative is unhandled, but the switch in read_arg gets no such check.
 */
#include "osc/osc_codec.h"

#include "osc/utf8.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

namespace tessarune::osc {

namespace {

constexpr std::size_t BUNDLE_HEADER_SIZE = 16; // "#bundle\0" + 8-byte timetag
constexpr char BUNDLE_TAG[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

// Rounds up to the next multiple of 4 by adding 3 and clearing the two low bits: 5 becomes 8,
// while 8 stays 8 and 0 stays 0.
constexpr std::size_t padded4(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

// ---------------------------------------------------------------- decoding

// Reads from [pos, end) of one message or bundle; every read checks its bounds
// before touching a byte, so no malformed input can read past the datagram.
class Reader
{
public:
    // Only the pointer is kept, so the buffer must outlive the reader and the views that str()
    // returns.
    Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // The subtraction is unsigned, so it relies on pos_ never passing size_; otherwise it would
    // wrap to a huge number and defeat the bounds checks.
    std::size_t remaining() const { return size_ - pos_; }
    bool at_end() const { return pos_ == size_; }
    const uint8_t *here() const { return data_ + pos_; }
    // Clamped to what is left, which keeps pos_ within size_ even when n is too large.
    void skip(std::size_t n) { pos_ += std::min(n, remaining()); }

    std::optional<uint32_t> u32()
    {
        if (remaining() < 4)
            return std::nullopt;
        const uint8_t *p = here();
        pos_ += 4;
        // Big-endian, as OSC sends it: bytes 00 00 01 02 give 258. Each byte is widened to
        // uint32_t first, because shifting a promoted int by 24 could reach its sign bit.
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }

    std::optional<uint64_t> u64()
    {
        // Checking all eight bytes up front means both u32() calls succeed and can be dereferenced
        // untested, and a short read leaves the position where it was.
        if (remaining() < 8)
            return std::nullopt;
        const auto hi = u32();
        const auto lo = u32();
        return (uint64_t{*hi} << 32) | *lo;
    }

    // A NUL-terminated string padded with NULs to a multiple of 4.
    std::optional<std::string_view> str()
    {
        const uint8_t *begin = here();
        // The search is limited to the bytes left, so an unterminated string fails here, as does a
        // read at the very end.
        const void *nul = std::memchr(begin, 0, remaining());
        if (!nul)
            return std::nullopt;
        const auto len = static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - begin);
        // The terminator counts towards the padded size: "/ab" fills 4 bytes, but "/abc" needs 8,
        // its NUL and three more.
        const std::size_t total = padded4(len + 1);
        // The size test has to come first, since zeros() reads up to begin + total. A string whose
        // NUL arrived but whose padding was cut off is refused here.
        if (total > remaining() || !zeros(begin + len, begin + total))
            return std::nullopt;
        pos_ += total;
        // The view points into the datagram and copies nothing; a caller that keeps the text has
        // to make its own string, as decode_message does for the address.
        return std::string_view(reinterpret_cast<const char *>(begin), len);
    }

    std::optional<Blob> blob()
    {
        const auto raw = u32();
        if (!raw)
            return std::nullopt;
        // The size field is signed, so FF FF FF FF reads as -1 and is refused below, before the
        // cast to an unsigned size could make it huge.
        const auto len = static_cast<int32_t>(*raw);
        // The size is checked against what is left before anything is
        // allocated, so a forged size cannot make us reserve gigabytes.
        if (len < 0 || static_cast<std::size_t>(len) > remaining())
            return std::nullopt;
        const auto n = static_cast<std::size_t>(len);
        // Unlike a string, a blob has no terminator: 4 bytes take no padding and 5 bytes take
        // three zeros. The padded size needs its own check, because the data alone may fit while
        // its padding does not.
        const std::size_t total = padded4(n);
        if (total > remaining())
            return std::nullopt;
        const uint8_t *begin = here();
        if (!zeros(begin + n, begin + total))
            return std::nullopt;
        pos_ += total;
        return Blob(begin, begin + n);
    }

private:
    static bool zeros(const uint8_t *b, const uint8_t *e)
    {
        return std::all_of(b, e, [](uint8_t c) { return c == 0; });
    }

    const uint8_t *data_;
    std::size_t size_;
    // Never greater than size_. It moves only after a read has passed its checks, except that a
    // failed blob() has already consumed its size field.
    std::size_t pos_ = 0;
};

// A message cannot be mistaken for a bundle, since its address has to begin with '/'. Only the tag
// is compared here; decode_bundle checks that the time tag is present too.
bool is_bundle(const uint8_t *data, std::size_t size)
{
    return size >= sizeof BUNDLE_TAG && std::memcmp(data, BUNDLE_TAG, sizeof BUNDLE_TAG) == 0;
}

std::optional<Value> read_arg(char tag, Reader &r)
{
    switch (tag) {
    case 'i':
        if (auto v = r.u32())
            return Value(static_cast<int32_t>(*v));
        return std::nullopt;
    case 'f':
        if (auto v = r.u32())
            return Value(std::bit_cast<float>(*v));
        return std::nullopt;
    case 's':
        if (auto v = r.str())
            return Value(std::string(*v));
        return std::nullopt;
    case 'S':
        if (auto v = r.str())
            return Value(Symbol{std::string(*v)});
        return std::nullopt;
    case 'b':
        if (auto v = r.blob())
            return Value(std::move(*v));
        return std::nullopt;
    case 'h':
        if (auto v = r.u64())
            return Value(static_cast<int64_t>(*v));
        return std::nullopt;
    case 'd':
        if (auto v = r.u64())
            return Value(std::bit_cast<double>(*v));
        return std::nullopt;
    case 't':
        if (auto v = r.u64())
            return Value(TimeTag{*v});
        return std::nullopt;
    case 'c':
        if (auto v = r.u32())
            return Value(Char{*v});
        return std::nullopt;
    case 'r':
        if (auto v = r.u32())
            return Value(Rgba{*v});
        return std::nullopt;
    case 'm':
        // The first byte on the wire becomes bytes[0]; write_arg packs them in the same order.
        if (auto v = r.u32())
            return Value(Midi{{static_cast<uint8_t>(*v >> 24), static_cast<uint8_t>(*v >> 16),
                               static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v)}});
        return std::nullopt;
    case 'T': return Value(true);
    case 'F': return Value(false);
    case 'N': return Value(Nil{});
    case 'I': return Value(Impulse{});
    default: // includes the array brackets '[' and ']'
        return std::nullopt;
    }
}

// Decodes one message that must fill the range exactly, and touches out only once everything has
// been accepted. For example, "/a" (4 bytes), ",iT" (4 bytes) and one integer (4 bytes) make a
// 12-byte message with two arguments, the second of which is true without any data of its own.
bool decode_message(const uint8_t *data, std::size_t size, std::vector<Message> &out)
{
    Reader r(data, size);
    const auto address = r.str();
    if (!address || address->empty() || address->front() != '/')
        return false;
    // OSC 1.0 allowed old senders to omit the type tags; nothing we talk to
    // does, and guessing the arguments' types is not possible, so refuse.
    const auto tags = r.str();
    if (!tags || tags->empty() || tags->front() != ',')
        return false;

    Message msg;
    msg.address = std::string(*address);
    // The leading comma is not an argument. The check above guarantees at least that one
    // character, so the subtraction cannot wrap.
    msg.args.reserve(tags->size() - 1);
    for (char tag : tags->substr(1)) {
        auto v = read_arg(tag, r);
        if (!v)
            return false;
        msg.args.push_back(std::move(*v));
    }
    if (!r.at_end()) // bytes the type tags do not account for
        return false;
    out.push_back(std::move(msg));
    return true;
}

// Declared ahead because bundles and elements call each other.
bool decode_element(const uint8_t *data, std::size_t size, int depth, std::vector<Message> &out);

// Appends the messages of every element to out, descending into nested bundles. The depth limit
// bounds the recursion, so a deeply nested datagram cannot exhaust the stack. On failure, messages
// of earlier elements may already be in out; decode_packet copes by passing a temporary list. A
// bare 16-byte header is a valid bundle with no messages.
bool decode_bundle(const uint8_t *data, std::size_t size, int depth, std::vector<Message> &out)
{
    if (depth > MAX_BUNDLE_DEPTH || size < BUNDLE_HEADER_SIZE)
        return false;
    Reader r(data + BUNDLE_HEADER_SIZE, size - BUNDLE_HEADER_SIZE); // timetag ignored
    while (!r.at_end()) {
        const auto raw = r.u32();
        if (!raw)
            return false;
        const auto len = static_cast<int32_t>(*raw);
        // An element size must be a positive multiple of 4 that fits in the rest: 12 can pass,
        // while 0, 10 and anything with the top bit set are refused. The sign is tested before the
        // cast, which would turn a negative size into a huge one.
        if (len <= 0 || len % 4 != 0 || static_cast<std::size_t>(len) > r.remaining())
            return false;
        const auto n = static_cast<std::size_t>(len);
        // The element gets its own range of exactly n bytes, so its decoder cannot run into the
        // next element. This reader stays at the element's start until skip() below.
        if (!decode_element(r.here(), n, depth + 1, out))
            return false;
        r.skip(n);
    }
    return true;
}

bool decode_element(const uint8_t *data, std::size_t size, int depth, std::vector<Message> &out)
{
    // Applies to the outermost packet as well, whose size, unlike that of a nested element, has
    // not been checked by decode_bundle.
    if (size == 0 || size % 4 != 0)
        return false;
    if (is_bundle(data, size))
        return decode_bundle(data, size, depth, out);
    return decode_message(data, size, out);
}

// ---------------------------------------------------------------- encoding

class Writer
{
public:
    // Appends to the caller's vector through a reference, so the vector must outlive the writer,
    // and callers may add bytes of their own between calls.
    explicit Writer(std::vector<uint8_t> &out) : out_(out) {}

    void u32(uint32_t v)
    {
        out_.push_back(static_cast<uint8_t>(v >> 24));
        out_.push_back(static_cast<uint8_t>(v >> 16));
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }

    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }

    void str(std::string_view s)
    {
        // Text after an embedded NUL is dropped, because a reader stops at the first NUL and would
        // take the rest for bad padding. With no NUL, find() returns npos and the whole text
        // stays.
        s = s.substr(0, s.find('\0'));
        out_.insert(out_.end(), s.begin(), s.end());
        // Adds the terminator and the padding in one step: 3 characters get one zero, 4 characters
        // get four.
        out_.resize(out_.size() + padded4(s.size() + 1) - s.size(), 0);
    }

    void blob(const Blob &b)
    {
        // A blob's size field is a signed 32-bit integer.
        const std::size_t n = std::min<std::size_t>(b.size(), std::numeric_limits<int32_t>::max());
        // The size field holds the length without padding: 5 bytes are written as size 5, the
        // data, then three zeros.
        u32(static_cast<uint32_t>(n));
        out_.insert(out_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        out_.resize(out_.size() + padded4(n) - n, 0);
    }

private:
    std::vector<uint8_t> &out_;
};

// Depends on the template parameter, so a static_assert on it fires only when its branch is
// instantiated, that is, for a type no earlier branch handled.
template <class>
[[maybe_unused]] inline constexpr bool ALWAYS_FALSE = false;

// The counterpart of read_arg. Each type must produce exactly the bytes its tag from type_tag
// implies, or a receiver would misread every argument that follows.
void write_arg(Writer &w, const Value &v)
{
    std::visit(
        [&w](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, int32_t>)
                w.u32(static_cast<uint32_t>(x));
            else if constexpr (std::is_same_v<T, float>)
                w.u32(std::bit_cast<uint32_t>(x));
            else if constexpr (std::is_same_v<T, std::string>)
                w.str(x);
            else if constexpr (std::is_same_v<T, Symbol>)
                w.str(x.value);
            else if constexpr (std::is_same_v<T, Blob>)
                w.blob(x);
            else if constexpr (std::is_same_v<T, int64_t>)
                w.u64(static_cast<uint64_t>(x));
            else if constexpr (std::is_same_v<T, double>)
                w.u64(std::bit_cast<uint64_t>(x));
            else if constexpr (std::is_same_v<T, TimeTag>)
                w.u64(x.value);
            else if constexpr (std::is_same_v<T, Char> || std::is_same_v<T, Rgba>)
                w.u32(x.value);
            else if constexpr (std::is_same_v<T, Midi>)
                w.u32((uint32_t{x.bytes[0]} << 24) | (uint32_t{x.bytes[1]} << 16) | (uint32_t{x.bytes[2]} << 8)
                      | uint32_t{x.bytes[3]});
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, Nil> || std::is_same_v<T, Impulse>)
                ; // carried by the type tag alone
            else
                static_assert(ALWAYS_FALSE<T>, "every Value alternative needs an encoding");
        },
        v);
}

// ---------------------------------------------------------------- rendering

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i)
{
    const auto cp = decode_utf8(s, i);
    return cp ? cp->length : 0;
}

// Writes exactly the given number of hex digits, highest first, with leading zeros: 10 with two
// digits gives "0a". Higher bits of v are dropped. The shift is signed so that the loop can end by
// going below zero.
void append_hex(std::string &out, uint64_t v, int digits)
{
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(HEX_DIGITS[(v >> shift) & 0xF]);
}

// Puts text in double quotes and escapes what could break a line of output or be mistaken for the
// closing quote. A tab becomes \x09 and a stray byte FF becomes \xff, while valid UTF-8 stays
// readable.
std::string quoted(std::string_view s)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (const std::size_t len = u < 0x20 || u == 0x7F ? 0 : utf8_sequence_length(s, i); len > 0) {
            // The whole sequence is copied at once, so its later bytes are not examined on their
            // own. Control characters are given length 0 above because they are valid UTF-8 and
            // would otherwise be copied raw.
            out.append(s.substr(i, len));
            i += len;
        } else { // a control character, or a byte that is not part of valid UTF-8
            out += "\\x";
            append_hex(out, u, 2);
            // Moves on by a single byte, so valid text right after a broken sequence is still
            // recognised.
            ++i;
        }
    }
    out += '"';
    return out;
}

template <class F>
std::string float_text(F x)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x);
    // to_chars gives the shortest text that reads back as the same value. 1.0 comes out as "1" and
    // gets ".0" below; "1e+20", "inf" and "nan" contain other characters and stay as they are.
    std::string s(buf, res.ptr);
    // Keep a float that happens to be whole from reading like an integer.
    if (s.find_first_not_of("-0123456789") == std::string::npos)
        s += ".0";
    return s;
}

template <class I>
std::string int_text(I x)
{
    // Room for any 64-bit integer, which needs at most 20 characters with its sign, so the
    // conversion's status is not examined.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, res.ptr);
}

} // namespace

// Appends the datagram's messages to out, or leaves out alone and returns false. One bad element
// rejects the whole datagram, including the messages before it.
bool decode_packet(const uint8_t *data, std::size_t size, std::vector<Message> &out) noexcept
{
    if (!data)
        return false;
    try {
        std::vector<Message> decoded;
        // The outermost bundle counts as level 1, so exactly MAX_BUNDLE_DEPTH nested levels are
        // accepted. Decoding goes into a local list because decode_bundle may fail halfway.
        if (!decode_element(data, size, 1, decoded))
            return false;
        out.insert(out.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
        return true;
    } catch (const std::bad_alloc &) {
        // Allocation is bounded by the datagram's size, so this only happens
        // when memory is already exhausted; drop the datagram.
        return false;
    }
}

// Collects all the tags first, since they precede the arguments on the wire, then writes the
// values in the same order. The address is written without checking; decode_message would refuse
// one that does not start with '/'.
std::vector<uint8_t> encode_message(std::string_view address, const std::vector<Value> &args)
{
    std::string tags = ",";
    tags.reserve(args.size() + 1);
    for (const Value &v : args)
        tags += type_tag(v);

    std::vector<uint8_t> out;
    // Only an estimate to save reallocations: 8 bytes cover each fixed-size argument, and longer
    // strings or blobs let the vector grow.
    out.reserve(padded4(address.size() + 1) + padded4(tags.size() + 1) + 8 * args.size());
    Writer w(out);
    w.str(address);
    w.str(tags);
    for (const Value &v : args)
        write_arg(w, v);
    return out;
}

// Each element must be a complete encoded message or bundle, because its bytes are copied as they
// are behind a size field. decode_bundle refuses an empty element or one whose size is not a
// multiple of 4. Without elements, the result is the 16-byte header alone.
std::vector<uint8_t> encode_bundle(TimeTag time, const std::vector<std::vector<uint8_t>> &elements)
{
    std::vector<uint8_t> out(std::begin(BUNDLE_TAG), std::end(BUNDLE_TAG));
    Writer w(out);
    w.u64(time.value);
    for (const auto &e : elements) {
        w.u32(static_cast<uint32_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// The single source of tags for encoding. A bool has no argument bytes, so its value lives in the
// choice between 'T' and 'F'.
char type_tag(const Value &v)
{
    return std::visit(
        [](const auto &x) -> char {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, int32_t>)
                return 'i';
            else if constexpr (std::is_same_v<T, float>)
                return 'f';
            else if constexpr (std::is_same_v<T, std::string>)
                return 's';
            else if constexpr (std::is_same_v<T, Blob>)
                return 'b';
            else if constexpr (std::is_same_v<T, bool>)
                return x ? 'T' : 'F';
            else if constexpr (std::is_same_v<T, Nil>)
                return 'N';
            else if constexpr (std::is_same_v<T, Impulse>)
                return 'I';
            else if constexpr (std::is_same_v<T, int64_t>)
                return 'h';
            else if constexpr (std::is_same_v<T, double>)
                return 'd';
            else if constexpr (std::is_same_v<T, TimeTag>)
                return 't';
            else if constexpr (std::is_same_v<T, Char>)
                return 'c';
            else if constexpr (std::is_same_v<T, Rgba>)
                return 'r';
            else if constexpr (std::is_same_v<T, Midi>)
                return 'm';
            else if constexpr (std::is_same_v<T, Symbol>)
                return 'S';
            else
                static_assert(ALWAYS_FALSE<T>, "every Value alternative needs a type tag");
        },
        v);
}

// Reduces any argument to on or off. Text counts by being non-empty, not by its content, so the
// string "0" is true while the integer 0 is false.
bool is_truthy(const Value &v)
{
    return std::visit(
        [](const auto &x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (
                std::is_same_v<
                    T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>)
                return x != 0; // -0.0 compares equal to zero; NaN is not zero, so true
            else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Blob>)
                return !x.empty();
            else if constexpr (std::is_same_v<T, Symbol>)
                return !x.value.empty(); // a symbol is a string under another tag
            else if constexpr (std::is_same_v<T, Char> || std::is_same_v<T, Rgba> || std::is_same_v<T, TimeTag>)
                // Numbers in disguise: the whole 32-bit word decides, or the
                // 64-bit time tag's (1, "immediately", is true).
                return x.value != 0;
            else if constexpr (std::is_same_v<T, Nil>)
                return false; // "no value" is the absence of a true one
            else if constexpr (std::is_same_v<T, Impulse> || std::is_same_v<T, Midi>)
                // An impulse is a trigger by nature; a MIDI packet is data, not
                // a quantity: present means on.
                return true;
            else
                static_assert(ALWAYS_FALSE<T>, "every Value alternative needs a truth value");
        },
        v);
}

// Marks the type as well as the value, so that equal numbers stay distinguishable: five reads 5 as
// int32, 5h as int64, 5.0 as float and 5.0d as double. Strings are quoted, which separates the
// text "T" from the bool T.
std::string to_debug_string(const Value &v)
{
    return std::visit(
        [](const auto &x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                return x ? "T" : "F";
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return int_text(x);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return int_text(x) + "h";
            } else if constexpr (std::is_same_v<T, float>) {
                return float_text(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return float_text(x) + "d";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return quoted(x);
            } else if constexpr (std::is_same_v<T, Symbol>) {
                return "S" + quoted(x.value);
            } else if constexpr (std::is_same_v<T, Blob>) {
                // Caps the output for large blobs while the true size stays visible: three bytes
                // read b[3]:0102ff, an empty blob b[0], and 20 bytes show 16 of them followed by
                // dots.
                constexpr std::size_t SHOWN_BYTES = 16;
                std::string s = "b[" + int_text(x.size()) + "]";
                if (!x.empty())
                    s += ':';
                for (std::size_t i = 0; i < std::min(x.size(), SHOWN_BYTES); ++i)
                    append_hex(s, x[i], 2);
                if (x.size() > SHOWN_BYTES)
                    s += "...";
                return s;
            } else if constexpr (std::is_same_v<T, Nil>) {
                return "N";
            } else if constexpr (std::is_same_v<T, Impulse>) {
                return "I";
            } else if constexpr (std::is_same_v<T, TimeTag>) {
                std::string s = "t:0x";
                append_hex(s, x.value, 16);
                return s;
            } else if constexpr (std::is_same_v<T, Char>) {
                // Printable ASCII appears as a character, so 65 reads 'A'. The quote, the
                // backslash and everything else fall through to hex, so 10 reads c:0x0000000a.
                if (x.value >= 0x20 && x.value < 0x7F && x.value != '\'' && x.value != '\\')
                    return std::string{'\'', static_cast<char>(x.value), '\''};
                std::string s = "c:0x";
                append_hex(s, x.value, 8);
                return s;
            } else if constexpr (std::is_same_v<T, Rgba>) {
                std::string s = "r:#";
                append_hex(s, x.value, 8);
                return s;
            } else if constexpr (std::is_same_v<T, Midi>) {
                std::string s = "m:";
                for (uint8_t b : x.bytes)
                    append_hex(s, b, 2);
                return s;
            } else {
                static_assert(ALWAYS_FALSE<T>, "every Value alternative needs a rendering");
            }
        },
        v);
}

// Gives the address and the arguments separated by spaces, such as "/a" 1 T. The address is quoted
// too, since decoding checks only its first character and the rest may hold spaces or control
// bytes.
std::string to_debug_string(const Message &m)
{
    std::string s = quoted(m.address);
    for (const Value &v : m.args) {
        s += ' ';
        s += to_debug_string(v);
    }
    return s;
}

} // namespace tessarune::osc
