/*
 * Converts DNS messages between datagram bytes and the Message structure. parse() checks the
 * header counts, then moves one Reader through the questions and the three record sections, and
 * gives up at the first thing that does not fit. build() goes the other way with one Writer, whose
 * table of names already written serves compression across the whole message. Names travel between
 * the two as dotted text: escape_label protects dots and backslashes inside a label on reading,
 * and split_name undoes that on writing.
 */
#include "osc/oscquery/dns_message.h"

#include <map>

namespace tessarune::dns {

namespace {

constexpr std::size_t MAX_NAME_WIRE = 255; // a name's wire length, its final zero included
constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t HEADER_SIZE = 12;
// A compressed name may jump at most this often; with backward-only pointers
// a loop is already impossible, this bounds the work on long chains.
constexpr int MAX_POINTER_JUMPS = 64;

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A cursor over the datagram, which it does not own. Each read checks the remaining size first and
// leaves pos_ at or below size_; the subtraction in bytes() and the one in parse_record depend on
// that.
class Reader
{
public:
    Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool u8(uint8_t &v)
    {
        if (pos_ + 1 > size_)
            return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(uint16_t &v)
    {
        if (pos_ + 2 > size_)
            return false;
        v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t &v)
    {
        if (pos_ + 4 > size_)
            return false;
        v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) | (uint32_t{data_[pos_ + 2]} << 8)
            | uint32_t{data_[pos_ + 3]};
        pos_ += 4;
        return true;
    }

    // Reads a possibly compressed name starting at the cursor.
    bool name(std::string &out)
    {
        out.clear();
        std::size_t at = pos_;
        std::size_t wire = 0;      // uncompressed length so far
        std::size_t lowest = pos_; // every pointer must go below the labels read so far
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (at >= size_)
                return false;
            const uint8_t len = data_[at];
            // Two top bits set mark a pointer, whose other 14 bits are an offset from the start of
            // the message: C0 0C leads to offset 12.
            if ((len & 0xC0) == 0xC0) {
                if (at + 2 > size_)
                    return false;
                const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | data_[at + 1];
                // The record goes on after the first pointer, wherever the name is continued, so
                // later jumps leave the cursor alone.
                if (!jumped)
                    pos_ = at + 2;
                jumped = true;
                // A name begun at offset 40 may jump to 12, but from there only below 12. Since
                // lowest falls with each jump, no chain can come back to where it was.
                if (target >= lowest || ++jumps > MAX_POINTER_JUMPS)
                    return false;
                at = target;
                lowest = target;
                continue;
            }
            if ((len & 0xC0) != 0)
                return false; // the extended label types are obsolete
            // Counted across jumps too, so a short datagram cannot unfold into a name longer than
            // 255 bytes.
            wire += std::size_t{len} + 1;
            if (wire > MAX_NAME_WIRE)
                return false;
            if (len == 0) {
                if (!jumped)
                    pos_ = at + 1;
                return true;
            }
            if (at + 1 + len > size_)
                return false;
            std::string label(reinterpret_cast<const char *>(data_ + at + 1), len);
            if (!out.empty())
                out += '.';
            out += escape_label(label);
            at += std::size_t{len} + 1;
        }
    }

    bool bytes(std::size_t n, std::vector<uint8_t> &out)
    {
        // Written as a subtraction so that a large n cannot wrap the sum.
        if (n > size_ - pos_)
            return false;
        out.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }

    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }
    std::size_t size() const { return size_; }
    const uint8_t *data() const { return data_; }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads one record and requires its data to fill rdlength exactly. On false, rec may be half
// filled and the cursor may have stopped anywhere in the record, so the caller has to drop the
// whole message.
bool parse_record(Reader &r, Record &rec)
{
    uint16_t klass = 0, rdlength = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength))
        return false;
    rec.cache_flush = (klass & CLASS_TOP_BIT) != 0;
    rec.klass = klass & ~CLASS_TOP_BIT;
    const std::size_t start = r.pos();
    if (rdlength > r.size() - start)
        return false;
    const std::size_t end = start + rdlength;
    switch (rec.type) {
    case type::PTR:
        // The Reader knows the end of the datagram but not that of this record, so a name running
        // past rdlength or stopping short of it shows only in this comparison.
        if (!r.name(rec.target) || r.pos() != end)
            return false;
        break;
    case type::SRV:
        if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target) || r.pos() != end)
            return false;
        break;
    case type::A:
        if (rdlength != 4 || !r.u32(rec.address))
            return false;
        break;
    case type::TXT:
        // Each string length is held against the record's end before the bytes are taken;
        // otherwise a string could reach into the next record. With rdlength 0 the loop does not
        // run and txt stays empty.
        while (r.pos() < end) {
            uint8_t len = 0;
            std::vector<uint8_t> s;
            if (!r.u8(len) || len > end - r.pos() || !r.bytes(len, s))
                return false;
            rec.txt.emplace_back(s.begin(), s.end());
        }
        break;
    default:
        if (!r.bytes(rdlength, rec.rdata))
            return false;
    }
    return true;
}

// Splits a dotted name into its labels, undoing escape_label.
bool split_name(const std::string &name, std::vector<std::string> &labels)
{
    labels.clear();
    if (name.empty())
        return true; // the root
    std::string label;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
            if (++i == name.size())
                return false;
            label += name[i];
        } else if (c == '.') {
            if (label.empty())
                return false;
            labels.push_back(std::move(label));
            label.clear();
        } else {
            label += c;
        }
    }
    if (label.empty())
        return false;
    labels.push_back(std::move(label));
    // Starts at 1 for the closing zero, then adds a length byte for each label: _osc._udp.local
    // takes 1 + 5 + 5 + 6 = 17 bytes.
    std::size_t wire = 1;
    for (const std::string &l : labels) {
        if (l.size() > MAX_LABEL)
            return false;
        wire += l.size() + 1;
    }
    return wire <= MAX_NAME_WIRE;
}

// Collects the message from its first header byte on. Compression offsets are positions in out_,
// so one Writer has to hold the complete message.
class Writer
{
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v)
    {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }

    // Writes labels until the rest of the name is already in the message, then a pointer to it.
    // With _osc._udp.local written at offset 12, the name a._osc._udp.local becomes 01 61 C0 0C. A
    // refused name leaves the output untouched, as it is split before the first byte is written.
    bool name(const std::string &dotted)
    {
        std::vector<std::string> labels;
        if (!split_name(dotted, labels))
            return false;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // The suffix from label i on. Letter case counts: names compare
            // without it, but a pointer must give back the very spelling.
            std::string key;
            // The lengths keep different label lists apart: the single label a.b gives 3:a.b, the
            // two labels a and b give 1:a1:b.
            for (std::size_t j = i; j < labels.size(); ++j) {
                key += std::to_string(labels[j].size());
                key += ':';
                key += labels[j];
            }
            if (const auto it = offsets_.find(key); it != offsets_.end()) {
                u16(static_cast<uint16_t>(0xC000 | it->second));
                return true;
            }
            // A pointer has 14 bits for the offset, so suffixes written from 0x4000 on are not
            // remembered.
            if (out_.size() < 0x4000)
                offsets_.emplace(std::move(key), static_cast<uint16_t>(out_.size()));
            u8(static_cast<uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        u8(0);
        return true;
    }

    std::size_t size() const { return out_.size(); }
    void patch_u16(std::size_t at, uint16_t v)
    {
        out_[at] = static_cast<uint8_t>(v >> 8);
        out_[at + 1] = static_cast<uint8_t>(v);
    }
    void append(const std::vector<uint8_t> &b) { out_.insert(out_.end(), b.begin(), b.end()); }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    std::map<std::string, uint16_t> offsets_;
};

bool build_record(Writer &w, const Record &rec)
{
    if (!w.name(rec.name))
        return false;
    w.u16(rec.type);
    w.u16(static_cast<uint16_t>(rec.klass | (rec.cache_flush ? CLASS_TOP_BIT : 0)));
    w.u32(rec.ttl);
    // The data length is known only after writing, since names in it may shrink to pointers. Two
    // zero bytes hold its place until patch_u16 fills them in.
    const std::size_t length_at = w.size();
    w.u16(0);
    const std::size_t start = w.size();
    switch (rec.type) {
    case type::PTR:
        if (!w.name(rec.target))
            return false;
        break;
    case type::SRV:
        w.u16(rec.priority);
        w.u16(rec.weight);
        w.u16(rec.port);
        if (!w.name(rec.target))
            return false;
        break;
    case type::A: w.u32(rec.address); break;
    case type::TXT:
        for (const std::string &s : rec.txt) {
            if (s.size() > 255)
                return false;
            w.u8(static_cast<uint8_t>(s.size()));
            w.append(std::vector<uint8_t>(s.begin(), s.end()));
        }
        if (rec.txt.empty())
            w.u8(0); // a TXT record holds at least one (empty) string
        break;
    default: w.append(rec.rdata);
    }
    const std::size_t length = w.size() - start;
    if (length > 0xFFFF)
        return false;
    w.patch_u16(length_at, static_cast<uint16_t>(length));
    return true;
}

} // namespace

bool same_name(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string escape_label(const std::string &label)
{
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '.' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// PTR and SRV targets are compared without letter case, but TXT strings and undecoded data byte
// for byte.
bool Record::same_data(const Record &o) const
{
    if (type != o.type || klass != o.klass || !same_name(name, o.name))
        return false;
    switch (type) {
    case type::PTR: return same_name(target, o.target);
    case type::SRV:
        return priority == o.priority && weight == o.weight && port == o.port && same_name(target, o.target);
    case type::A: return address == o.address;
    case type::TXT: return txt == o.txt;
    default: return rdata == o.rdata;
    }
}

std::optional<Message> parse(const uint8_t *data, std::size_t size)
{
    if (size < HEADER_SIZE || size > 0xFFFF)
        return std::nullopt;
    Reader r(data, size);
    Message m;
    uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    // These reads cannot fail: the size check above guarantees the 12 header bytes.
    r.u16(m.id);
    r.u16(m.flags);
    r.u16(qd);
    r.u16(an);
    r.u16(ns);
    r.u16(ar);
    // A question takes at least 5 bytes and a record at least 11: counts that
    // cannot fit are refused before anything is reserved for them.
    const std::size_t body = size - HEADER_SIZE;
    // One question and one record need 5 + 11 = 16 bytes, so a body of 15 is refused at once. The
    // sums are made in size_t, where four counts of 65535 cannot overflow.
    if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > body)
        return std::nullopt;
    m.questions.resize(qd);
    for (Question &q : m.questions) {
        uint16_t klass = 0;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass))
            return std::nullopt;
        q.unicast_response = (klass & CLASS_TOP_BIT) != 0;
        q.klass = klass & ~CLASS_TOP_BIT;
    }
    // The sections follow each other on the wire without separators, so they have to be read in
    // this order and by these counts.
    for (auto [section, count] : {std::pair{&m.answers, an}, {&m.authorities, ns}, {&m.additionals, ar}}) {
        section->resize(count);
        for (Record &rec : *section) {
            if (!parse_record(r, rec))
                return std::nullopt;
        }
    }
    return m;
}

std::optional<std::vector<uint8_t>> build(const Message &m)
{
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF
        || m.additionals.size() > 0xFFFF)
        return std::nullopt;
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<uint16_t>(m.questions.size()));
    w.u16(static_cast<uint16_t>(m.answers.size()));
    w.u16(static_cast<uint16_t>(m.authorities.size()));
    w.u16(static_cast<uint16_t>(m.additionals.size()));
    for (const Question &q : m.questions) {
        if (!w.name(q.name))
            return std::nullopt;
        w.u16(q.type);
        w.u16(static_cast<uint16_t>(q.klass | (q.unicast_response ? CLASS_TOP_BIT : 0)));
        // Tested after each entry, so an oversized message stops growing early instead of being
        // built to its end.
        if (w.size() > MAX_MESSAGE)
            return std::nullopt;
    }
    for (const auto *section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const Record &rec : *section) {
            if (!build_record(w, rec) || w.size() > MAX_MESSAGE)
                return std::nullopt;
        }
    }
    return w.take();
}

std::string to_debug_string(const Record &r)
{
    std::string s = r.name + " ttl=" + std::to_string(r.ttl) + (r.cache_flush ? " flush" : "");
    switch (r.type) {
    case type::PTR: return s + " PTR " + r.target;
    case type::SRV:
        return s + " SRV " + std::to_string(r.priority) + " " + std::to_string(r.weight) + " " + std::to_string(r.port)
               + " " + r.target;
    case type::A:
        // The first octet sits in the top byte, matching the big-endian read in u32.
        return s + " A " + std::to_string(r.address >> 24) + "." + std::to_string((r.address >> 16) & 0xFF) + "."
               + std::to_string((r.address >> 8) & 0xFF) + "." + std::to_string(r.address & 0xFF);
    case type::TXT: {
        s += " TXT";
        for (const std::string &t : r.txt)
            s += " \"" + t + "\"";
        return s;
    }
    default: return s + " type" + std::to_string(r.type) + " (" + std::to_string(r.rdata.size()) + " bytes)";
    }
}

std::string to_debug_string(const Message &m)
{
    std::string s = "id=" + std::to_string(m.id) + (m.is_response() ? " response" : " query");
    for (const Question &q : m.questions)
        s += "; Q " + q.name + " type" + std::to_string(q.type) + (q.unicast_response ? " QU" : "");
    for (const auto *section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const Record &r : *section)
            s += "; " + to_debug_string(r);
    }
    return s;
}

} // namespace tessarune::dns
