/*
 * Reads and writes DNS messages as bytes. parse checks the 12-byte header, then moves one
 * bounds-checked Reader cursor through the questions and the answer, authority and additional
 * sections, in the order and numbers the header gives. read_record rewrites a CNAME's target
 * without compression, so its data no longer depends on other bytes of the message. encode writes
 * the same layout back through put_name and put16 with no compression. The record builders,
 * txt_strings and same_name serve the tests' responders and the readers of answers.
 */
#include "pellix-relay/dns/message.hpp"

#include <fmt/format.h>

namespace pellix::dns {
namespace {

// The id, the flags and four section counts, two bytes each.
constexpr std::size_t kHeaderLength = 12;
// A name has at most 127 labels, so no honest name needs more pointers.
constexpr std::size_t kMaxPointerJumps = 127;

Error invalid(std::string_view what) { return Error(fmt::format("invalid DNS message: {}", what)); }

// Big-endian; callers must ensure that at + 1 is in range.
uint16_t be16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A cursor over one message; `at_` never passes the end, so the `bytes_.size() - at_` checks
// cannot underflow.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    std::size_t at() const { return at_; }

    std::expected<uint16_t, Error> u16() {
        if (bytes_.size() - at_ < 2) {
            return std::unexpected(invalid("truncated"));
        }
        auto v = be16(bytes_, at_);
        at_ += 2;
        return v;
    }

    std::expected<uint32_t, Error> u32() {
        auto hi = u16();
        if (!hi) return std::unexpected(hi.error());
        auto lo = u16();
        if (!lo) return std::unexpected(lo.error());
        return uint32_t(*hi) << 16 | *lo;
    }

    // A name at the cursor; compression pointers must point before the
    // place they are read from, which bounds the walk.
    std::expected<std::string, Error> name() {
        // `pos` walks the labels and pointers, while `at_` is set once, to just past the name's
        // own bytes in the message.
        std::string out;
        std::size_t pos = at_;
        bool jumped = false;
        std::size_t jumps = 0;
        std::size_t wire_length = 0;
        for (;;) {
            if (pos >= bytes_.size()) {
                return std::unexpected(invalid("truncated name"));
            }
            const uint8_t len = bytes_[pos];
            // Top bits 11 mark a pointer whose 14-bit offset spans this byte and the next; C0 0C,
            // for example, points to offset 12, the first byte after the header.
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= bytes_.size()) {
                    return std::unexpected(invalid("truncated name"));
                }
                const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | bytes_[pos + 1]);
                if (target >= pos) {
                    return std::unexpected(invalid("forward compression pointer"));
                }
                // A chain of pointers to pointers would make every name of a
                // hostile message cost a walk over the whole message.
                if (++jumps > kMaxPointerJumps) {
                    return std::unexpected(invalid("too many compression pointers"));
                }
                // Only the first pointer moves the cursor; later jumps happen inside bytes that
                // belong elsewhere in the message.
                if (!jumped) {
                    at_ = pos + 2;
                    jumped = true;
                }
                pos = target;
                continue;
            }
            // Label types 01 and 10 are refused.
            if ((len & 0xC0) != 0) {
                return std::unexpected(invalid("bad label type"));
            }
            // The zero byte ends the name; the root name comes back as "".
            if (len == 0) {
                if (!jumped) {
                    at_ = pos + 1;
                }
                return out;
            }
            if (pos + 1 + len > bytes_.size()) {
                return std::unexpected(invalid("truncated name"));
            }
            // The count adds each label's length byte plus its bytes: four 63-byte labels add up
            // to 256 and fail, while three add up to 192 and pass.
            wire_length += 1u + len;
            if (wire_length > 255) {
                return std::unexpected(invalid("name too long"));
            }
            if (!out.empty()) {
                out += '.';
            }
            // Label bytes are copied as they are, so a dot inside a label cannot be told apart
            // from a separator.
            out.append(reinterpret_cast<const char*>(&bytes_[pos + 1]), len);
            pos += 1u + len;
        }
    }

    std::expected<std::span<const uint8_t>, Error> take(std::size_t count) {
        if (bytes_.size() - at_ < count) {
            return std::unexpected(invalid("truncated record data"));
        }
        auto out = bytes_.subspan(at_, count);
        at_ += count;
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Reads the fields in wire order: name, type, class, TTL, data length, then the data.
std::expected<Record, Error> read_record(Reader& r) {
    Record rec;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    rec.name = std::move(*name);
    auto type = r.u16();
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    auto ttl = r.u32();
    if (!ttl) return std::unexpected(ttl.error());
    auto length = r.u16();
    if (!length) return std::unexpected(length.error());
    rec.type = *type;
    rec.klass = *klass;
    rec.ttl = *ttl;
    const std::size_t data_start = r.at();
    // A CNAME's target may itself be compressed, so it is read as a name; it must end exactly at
    // the declared length, and it is then stored re-encoded by cname_record.
    if (rec.type == kTypeCname) {
        auto target = r.name();
        if (!target) return std::unexpected(target.error());
        if (r.at() != data_start + *length) {
            return std::unexpected(invalid("CNAME length"));
        }
        rec.data = cname_record("", *target, 0).data;
        return rec;
    }
    auto data = r.take(*length);
    if (!data) return std::unexpected(data.error());
    rec.data.assign(data->begin(), data->end());
    return rec;
}

// Drops one final dot, then writes each label with its length byte and ends with a zero: "a.b."
// becomes 01 61 01 62 00, and "" becomes just 00.
std::expected<void, Error> put_name(std::vector<uint8_t>& out, std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    std::size_t total = 1;
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        // "a..b" has an empty label and fails, as does any label longer than 63 bytes.
        if (label.empty() || label.size() > 63) {
            return std::unexpected(Error("invalid DNS name"));
        }
        // `total` starts at 1 to count the closing zero byte.
        total += 1 + label.size();
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    if (total > 255) {
        return std::unexpected(Error("invalid DNS name"));
    }
    out.push_back(0);
    return {};
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::expected<Message, Error> parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderLength) {
        return std::unexpected(invalid("shorter than its header"));
    }
    Message m;
    m.id = be16(bytes, 0);
    m.flags = be16(bytes, 2);
    // Questions, answers, authorities and additionals, in that order.
    const uint16_t counts[4] = {be16(bytes, 4), be16(bytes, 6), be16(bytes, 8), be16(bytes, 10)};
    Reader r(bytes);
    (void)r.take(kHeaderLength);
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        auto name = r.name();
        if (!name) return std::unexpected(name.error());
        auto type = r.u16();
        if (!type) return std::unexpected(type.error());
        auto klass = r.u16();
        if (!klass) return std::unexpected(klass.error());
        q.name = std::move(*name);
        q.type = *type;
        q.klass = *klass;
        m.questions.push_back(std::move(q));
    }
    // counts[1] to counts[3] belong to these three sections in turn.
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto rec = read_record(r);
            if (!rec) return std::unexpected(rec.error());
            sections[s]->push_back(std::move(*rec));
        }
    }
    // Any bytes after the last counted record are ignored.
    return m;
}

std::expected<std::vector<uint8_t>, Error> encode(const Message& m) {
    std::vector<uint8_t> out;
    put16(out, m.id);
    put16(out, m.flags);
    put16(out, static_cast<uint16_t>(m.questions.size()));
    put16(out, static_cast<uint16_t>(m.answers.size()));
    put16(out, static_cast<uint16_t>(m.authorities.size()));
    put16(out, static_cast<uint16_t>(m.additionals.size()));
    for (const Question& q : m.questions) {
        auto ok = put_name(out, q.name);
        if (!ok) return std::unexpected(ok.error());
        put16(out, q.type);
        put16(out, q.klass);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const Record& rec : *section) {
            auto ok = put_name(out, rec.name);
            if (!ok) return std::unexpected(ok.error());
            put16(out, rec.type);
            put16(out, rec.klass);
            // The TTL goes out as two halves, high half first, matching what Reader::u32 reads
            // back.
            put16(out, static_cast<uint16_t>(rec.ttl >> 16));
            put16(out, static_cast<uint16_t>(rec.ttl));
            put16(out, static_cast<uint16_t>(rec.data.size()));
            out.insert(out.end(), rec.data.begin(), rec.data.end());
        }
    }
    return out;
}

Message query(uint16_t id, std::string_view name, uint16_t type) {
    Message m;
    m.id = id;
    // Only the RD bit is set; with QR clear the message is a query with opcode 0.
    m.flags = 0x0100;  // RD
    m.questions.push_back({std::string(name), type, kClassIn});
    return m;
}

Record a_record(std::string_view name, std::array<uint8_t, 4> ip, uint32_t ttl) {
    return {std::string(name), kTypeA, kClassIn, ttl, {ip.begin(), ip.end()}};
}

Record aaaa_record(std::string_view name, std::array<uint8_t, 16> ip, uint32_t ttl) {
    return {std::string(name), kTypeAaaa, kClassIn, ttl, {ip.begin(), ip.end()}};
}

Record txt_record(std::string_view name, const std::vector<std::string>& strings, uint32_t ttl) {
    Record rec{std::string(name), kTypeTxt, kClassIn, ttl, {}};
    for (const std::string& s : strings) {
        // A longer string is cut to 255 bytes; {"ab"} gives the data 02 61 62.
        const std::size_t len = std::min<std::size_t>(s.size(), 255);
        rec.data.push_back(static_cast<uint8_t>(len));
        rec.data.insert(rec.data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return rec;
}

Record cname_record(std::string_view name, std::string_view target, uint32_t ttl) {
    Record rec{std::string(name), kTypeCname, kClassIn, ttl, {}};
    // A target that put_name refuses leaves the data as the root name's single zero byte.
    if (!put_name(rec.data, target)) {
        rec.data = {0};
    }
    return rec;
}

std::optional<std::vector<std::string>> txt_strings(const Record& record) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < record.data.size()) {
        const std::size_t len = record.data[at];
        // `at` is below the size, so the subtraction cannot underflow; with the data 03 61 62,
        // only 2 bytes follow a length of 3, so the result is none, while empty data gives an
        // empty list.
        if (record.data.size() - at - 1 < len) {
            return std::nullopt;
        }
        out.emplace_back(reinterpret_cast<const char*>(record.data.data() + at + 1), len);
        at += 1 + len;
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    // At most one final dot is dropped from each side, so "A.b." equals "a.B", but "a.." does not
    // equal "a".
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace pellix::dns
