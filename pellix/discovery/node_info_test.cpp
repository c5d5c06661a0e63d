// Node-info records: z-base-32, the signed packet (checked by dnspython and
// OpenSSL as independent readers), the limits, and the answer checks.
#include "pellix/discovery/node_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pellix/base/base32.hpp"

namespace pellix {
namespace {

// A seed of 32 equal bytes gives the same key on every run, and different fill values give
// different nodes.
SecretKey test_key(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    return SecretKey::from_bytes(seed);
}

// Both helpers dereference the parse result, so they take only texts the tests know are valid.
RelayUrl relay(std::string_view text) { return *RelayUrl::parse(text); }
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// The node id is the key's public half. User data, when given, must pass UserData::parse, because
// the result is dereferenced.
NodeInfo info(const SecretKey& key, std::optional<RelayUrl> relay_url, std::set<SocketAddr> addrs,
              std::optional<std::string> user = std::nullopt) {
    std::optional<UserData> data;
    if (user) data = *UserData::parse(*user);
    return NodeInfo{key.public_key(), NodeData(std::move(relay_url), std::move(addrs)).set_user_data(std::move(data))};
}

// Returns what the command printed. A non-zero status, or -1 when popen fails, is appended as
// "[exit N]", so an exact expected output cannot match a failed run.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = p ? pclose(p) : -1;
    return out + (status == 0 ? "" : "[exit " + std::to_string(status) + "]");
}

// A scratch directory under the system temp directory, named by process id and a random number. It
// is removed with everything in it when the object goes out of scope.
struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("pellix-node-info-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Writes the bytes as a binary file in the directory and returns its full path for a command
    // line.
    std::string write(const std::string& name, std::span<const uint8_t> bytes) const {
        std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                             static_cast<std::streamsize>(bytes.size()));
        return (path / name).string();
    }
};

TEST(ZBase32, NodeIdsAndRefusals) {
    const std::array<uint8_t, 32> zeros{};
    // 32 bytes are 256 bits, which z-base-32 writes in ceil(256 / 5) = 52 characters; all zero
    // bits give 52 copies of 'y', the alphabet's zero digit.
    EXPECT_EQ(z32_encode(zeros), std::string(52, 'y'));
    const auto key = test_key(7).public_key();
    const auto text = z32_encode(key.as_bytes());
    ASSERT_EQ(text.size(), 52u);
    EXPECT_EQ(*decode_node_id_z32(text), key);

    // The upper-case copy holds the same bits, but the decoder takes lower case only, so it fails
    // on the alphabet.
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::array<uint8_t, 32> not_a_point{};
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    // The 40-character prefix holds 200 bits, which is 25 bytes, and 54 characters hold more than
    // 32 bytes. Both pass the alphabet check and fail on length.
    const struct {
        std::string text;
        std::string error;
    } refusals[] = {
        {upper, "invalid z32"},
        {text.substr(0, 51) + "l", "invalid z32"},  // 'l' is not in the alphabet
        {text.substr(0, 40), "not 32 bytes long"},
        {text + "yy", "not 32 bytes long"},
        {z32_encode(not_a_point), "signature error"},
    };
    // Each case must fail with exactly its message, so the checks run in this order: alphabet,
    // then length, then the key itself.
    for (const auto& r : refusals) {
        auto decoded = decode_node_id_z32(r.text);
        ASSERT_FALSE(decoded.has_value()) << r.text;
        EXPECT_EQ(decoded.error().message(), r.error) << r.text;
    }
}

// The four records of a node with a relay, two addresses and user data,
// byte for byte, as our own reader, dnspython and OpenSSL see them.
TEST(SignedPacket, FourRecordsInOrderReadByIndependentParserAndVerifier) {
    const auto key = test_key(1);
    const auto z32 = z32_encode(key.public_key().as_bytes());
    // The IPv6 address is given first, yet the records list the IPv4 one first, in ascending
    // order.
    const auto node = info(key, relay("https://relay.example.org"), {addr("[2001:db8::7]:40001"), addr("192.0.2.7:40000")},
                           "dj set tonight");
    auto packet = to_signed_packet(node, key, 30, 1'700'000'000'123'456);
    ASSERT_TRUE(packet.has_value()) << packet.error().chain();

    // The relay text appears as RelayUrl writes it, with a final dot on the host and a root path.
    const std::vector<std::string> texts = {"relay=https://relay.example.org./", "addr=192.0.2.7:40000",
                                            "addr=[2001:db8::7]:40001", "user-data=dj set tonight"};
    // The 12 header bytes are compared exactly as the encoder writes them. Each record then
    // repeats its full name with no compression, so it takes 73 bytes plus its text.
    std::vector<uint8_t> expected = {0, 0, 0x84, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    for (const auto& t : texts) {
        expected.push_back(7);
        expected.insert(expected.end(), {'_', 'p', 'e', 'l', 'l', 'i', 'x'});
        expected.push_back(52);
        expected.insert(expected.end(), z32.begin(), z32.end());
        expected.insert(expected.end(), {0, 0, 16, 0, 1, 0, 0, 0, 30});
        expected.insert(expected.end(), {0, static_cast<uint8_t>(t.size() + 1), static_cast<uint8_t>(t.size())});
        expected.insert(expected.end(), t.begin(), t.end());
    }
    const auto dns_bytes = packet->encoded_dns();
    EXPECT_EQ(std::vector<uint8_t>(dns_bytes.begin(), dns_bytes.end()), expected);
    // The signed packet is the DNS bytes behind a 104-byte header that starts with the 32-byte
    // public key.
    EXPECT_EQ(packet->bytes().size(), 104 + expected.size());
    EXPECT_TRUE(std::equal(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end(),
                           packet->bytes().begin()));

    // Our reader takes the whole packet back, and its upload form.
    auto again = SignedPacket::from_bytes(packet->bytes());
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ(again->timestamp_us(), 1'700'000'000'123'456u);
    // The upload form leaves the key out, so reading it back needs the key passed in separately.
    ASSERT_TRUE(SignedPacket::from_relay_payload(key.public_key(), packet->relay_payload()).has_value());

    TempDir dir;
    const auto dns_file = dir.write("packet.dns", dns_bytes);
    // dnspython parses the DNS bytes alone and prints each answer's name as absolute, with a final
    // dot after the z-base-32 label, followed by the TTL and the joined strings.
    const auto dnspython = run(
        "/usr/bin/python3 -c 'import sys, dns.message\n"
        "m = dns.message.from_wire(open(sys.argv[1], \"rb\").read())\n"
        "for rrset in m.answer:\n"
        "    for rd in rrset:\n"
        "        print(rrset.name.to_text(), rrset.ttl, b\"\".join(rd.strings).decode())' " +
        dns_file);
    std::string want;
    for (const auto& t : texts) want += "_pellix." + z32 + ". 30 " + t + "\n";
    EXPECT_EQ(dnspython, want);

    // OpenSSL's Ed25519 verifies the signature over the signable bytes.
    std::vector<uint8_t> spki = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    spki.insert(spki.end(), key.public_key().as_bytes().begin(), key.public_key().as_bytes().end());
    const auto pub = dir.write("pub.der", spki);
    const auto msg = dir.write("msg", SignedPacket::signable(packet->timestamp_us(), dns_bytes));
    const auto sig = dir.write("sig", packet->signature());
    const auto verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub + " -rawin -in ";
    EXPECT_EQ(run(verify + msg + " -sigfile " + sig + " 2>&1"), "Signature Verified Successfully\n");
    // Moving the timestamp by one microsecond changes the signable bytes, so OpenSSL must refuse
    // the same signature and exit non-zero, which run reports as "[exit".
    auto tampered = SignedPacket::signable(packet->timestamp_us() + 1, dns_bytes);
    const auto other = dir.write("other", tampered);
    EXPECT_NE(run(verify + other + " -sigfile " + sig + " 2>&1").find("[exit"), std::string::npos);
}

// A packet encoded by dnspython and signed by OpenSSL (the fuzz seed, made
// with them) is read and verified by ours.
TEST(SignedPacket, PacketOfIndependentMakersIsReadAndVerified) {
    // PELLIX_FUZZ_CORPUS is a directory path; the file is read whole as bytes.
    std::ifstream in(std::string(PELLIX_FUZZ_CORPUS) + "/discovery_records/signed_packet", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto packet = SignedPacket::from_bytes(bytes);
    ASSERT_TRUE(packet.has_value()) << packet.error().chain();
    EXPECT_EQ(packet->timestamp_us(), 1'700'000'000'123'456u);
    ASSERT_EQ(packet->message().answers.size(), 1u);
    // The record name is relative: "_pellix" and the id, with no origin after them.
    EXPECT_EQ(packet->message().answers[0].name, "_pellix." + z32_encode(packet->public_key().as_bytes()));
    EXPECT_EQ(dns::txt_strings(packet->message().answers[0])->front(), "addr=192.0.2.7:40000");
}

TEST(SignedPacket, DamagedPacketsAreRefused) {
    const auto key = test_key(2);
    auto packet = *to_signed_packet(info(key, std::nullopt, {addr("10.0.0.1:1")}), key, 30);
    auto bytes = packet.bytes();
    // Flips the lowest bit of one byte in a copy, so every case starts from the intact packet.
    auto flip = [&](std::size_t at) {
        auto copy = bytes;
        copy[at] ^= 1;
        return copy;
    };
    // Bytes 40, 100 and the last one sit past the key, in the timestamp and in the records. Each
    // still parses and fails only on the signature. The oversized case is all zeros yet fails on
    // size, so the size is checked before the signature.
    const struct {
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {flip(40), "signed packet: invalid signature"},
        {flip(100), "signed packet: invalid signature"},           // timestamp
        {flip(bytes.size() - 1), "signed packet: invalid signature"},  // records
        {{bytes.begin(), bytes.begin() + 103}, "signed packet of 103 bytes is shorter than its 104-byte header"},
        {std::vector<uint8_t>(104 + 1001, 0), "DNS packet of 1001 bytes exceeds the signed packet limit of 1000 bytes"},
    };
    for (const auto& c : cases) {
        auto read = SignedPacket::from_bytes(c.bytes);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), c.error);
    }
    // A packet from another key does not pass as this key's.
    auto other = test_key(3);
    // The payload carries no key, so it is checked against the key given, and key 2's signature
    // fails under key 3.
    EXPECT_FALSE(SignedPacket::from_relay_payload(other.public_key(), packet.relay_payload()).has_value());
}

TEST(SignedPacket, LimitsOfRecordsAndPacket) {
    const auto key = test_key(4);
    // 245 bytes of user data fill one 255-byte character-string; 246 cannot be made.
    const std::string longest(245, 'u');
    // "user-data=" is 10 bytes, so 245 bytes of data make exactly the 255-byte limit of one
    // character-string.
    auto fits = to_signed_packet(info(key, std::nullopt, {}, longest), key, 30);
    ASSERT_TRUE(fits.has_value()) << fits.error().chain();
    // The question carries ".example" while the records are relative. Both still name this node,
    // because anything may follow the node id.
    auto attrs = parse_dns_discovery_answer(dns::Message{0, 0, {{"_pellix." + z32_encode(key.public_key().as_bytes()) + ".example", 16, 1}},
                                                         fits->message().answers, {}, {}});
    ASSERT_TRUE(attrs.has_value());
    EXPECT_EQ(node_info_from_txt_attrs(*attrs).data.user_data()->text(), longest);
    EXPECT_EQ(UserData::parse(longest + "u").error().message(), "user-data exceeds max length");
    EXPECT_FALSE(UserData::parse("bad \xff").has_value());

    // A relay URL whose text exceeds 249 bytes makes "relay=" and it too long.
    const std::string host(63, 'h');
    // The text is 8 + 3 × 63 + 2 + 1 + 60 = 260 bytes before RelayUrl's own changes, over 249. The
    // message counts the 6 bytes of "relay=".
    auto long_relay = relay("https://" + host + "." + host + "." + host + "/" + std::string(60, 'p'));
    ASSERT_GT(long_relay.text().size(), 249u);
    auto refused = to_signed_packet(info(key, long_relay, {}), key, 30);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "character-string of " + std::to_string(long_relay.text().size() + 6) +
                                             " bytes exceeds the limit of 255 bytes");

    // Enough addresses overflow the 1000-byte DNS packet.
    std::set<SocketAddr> many;
    // Each record is 73 bytes plus a 16- or 17-byte text: 9 × 89 + 3 × 90 + 12 = 1083 bytes for
    // twelve records, where eleven would make 993.
    for (uint16_t port = 1; port <= 12; ++port) many.insert(SocketAddr::v4({192, 0, 2, 1}, port));
    auto big = to_signed_packet(info(key, std::nullopt, many), key, 30);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().message().ends_with("exceeds the signed packet limit of 1000 bytes")) << big.error().message();

    // Nothing to say is still a valid packet, with no records.
    auto empty = to_signed_packet(info(key, std::nullopt, {}), key, 30);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->message().answers.empty());
}

TEST(NodeInfoNames, QueriedNameAndNodeFromRecordName) {
    const auto key = test_key(5).public_key();
    const auto z32 = z32_encode(key.as_bytes());
    auto name = node_info_name(key, "dns.example.org");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, z32 + ".dns.example.org");
    EXPECT_EQ(*ensure_node_info_label(*name), "_pellix." + z32 + ".dns.example.org");
    // A name whose first label is already "_pellix" comes back unchanged, so the label is never
    // doubled.
    EXPECT_EQ(*ensure_node_info_label("_pellix." + z32 + ".dns.example.org"), "_pellix." + z32 + ".dns.example.org");
    // The DNS name check refuses both: one label of 250 bytes, and an empty label between two
    // dots.
    EXPECT_FALSE(node_info_name(key, std::string(250, 'o')).has_value());
    EXPECT_FALSE(node_info_name(key, "a..b").has_value());

    std::string upper_z32 = z32;
    upper_z32[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_z32[0])));
    // Nothing need follow the id, but the label and the id must match byte for byte, and each of
    // the two is needed.
    const struct {
        std::string name;
        bool names_node;
    } cases[] = {
        {"_pellix." + z32 + ".dns.example.org", true},
        {"_pellix." + z32, true},
        {"_PELLIX." + z32 + ".dns.example.org", false},
        {"_pellix." + upper_z32 + ".dns.example.org", false},
        {"_pellix", false},
        {z32 + ".dns.example.org", false},
        {"_pellix.notz32.dns.example.org", false},
    };
    for (const auto& c : cases) {
        auto id = node_id_from_dns_name(c.name);
        EXPECT_EQ(id.has_value(), c.names_node) << c.name;
        if (id) {
            EXPECT_EQ(*id, key);
        }
    }
}

TEST(DiscoveryAnswers, ForeignRecordsAreSkippedAndValuesReadByTheRules) {
    const auto key = test_key(6).public_key();
    const auto other = test_key(8).public_key();
    const std::string mine = "_pellix." + z32_encode(key.as_bytes()) + ".dns.example.org";
    const std::string theirs = "_pellix." + z32_encode(other.as_bytes()) + ".dns.example.org";
    // A TXT record with TTL 30 whose strings are joined into one text when read.
    auto txt = [](const std::string& name, std::vector<std::string> strings) { return dns::txt_record(name, strings, 30); };
    // The question names this node, so only records whose names carry its id are read.
    dns::Message answer{1, 0x8180, {{mine, dns::kTypeTxt, dns::kClassIn}}, {}, {}, {}};
    answer.answers = {
        txt(theirs, {"addr=10.9.9.9:9"}),               // another node: skipped
        txt("www.example.org", {"addr=10.8.8.8:8"}),    // no node: skipped
        dns::a_record(mine, {10, 7, 7, 7}, 30),         // not TXT: skipped
        txt(mine, {"relay=not a url"}),                 // the first relay value decides
        txt(mine, {"relay=https://relay.example.org"}),
        txt(mine, {"addr=192.0.2.", "7:40000"}),        // several strings are one text
        txt(mine, {"addr=bogus"}),
        txt(mine, {"addr=[2001:db8::1]:5"}),
        txt(mine, {"addr=192.0.2.7:40000"}),            // a duplicate
        txt(mine, {"noequals"}),
        txt(mine, {"Addr=10.1.1.1:1"}),                 // keys are case-sensitive
        txt(mine, {"user-data=a=b"}),                   // the value stops at "="
        txt(mine, {"user-data=second"}),
    };
    auto attrs = parse_dns_discovery_answer(answer);
    ASSERT_TRUE(attrs.has_value());
    EXPECT_EQ(attrs->node_id, key);
    const auto node = node_info_from_txt_attrs(*attrs);
    EXPECT_EQ(node.node_id, key);
    // "not a url" fails to parse, and the valid relay after it is never tried, so there is no
    // relay.
    EXPECT_FALSE(node.data.relay_url().has_value());
    EXPECT_EQ(node.data.direct_addresses(), (std::set<SocketAddr>{addr("192.0.2.7:40000"), addr("[2001:db8::1]:5")}));
    ASSERT_TRUE(node.data.user_data().has_value());
    // The value of "user-data=a=b" ends at the second "=", and the later "user-data=second" is not
    // read.
    EXPECT_EQ(node.data.user_data()->text(), "a");

    // Over-long user data is dropped whole, and later values are not tried;
    // invalid UTF-8 is read with replacement characters.
    answer.answers = {txt(mine, {"user-data=" + std::string(200, 'x'), std::string(46, 'x')}),
                      txt(mine, {"user-data=short"}), txt(mine, {"relay=https://r\xff.example"})};
    const auto long_user = node_info_from_txt_attrs(*parse_dns_discovery_answer(answer));
    EXPECT_FALSE(long_user.data.user_data().has_value());
    // Read straight from the attributes, the 0xff byte has become U+FFFD before any URL parsing.
    EXPECT_EQ(parse_dns_discovery_answer(answer)->attrs.at(NodeInfoAttr::Relay).front(),
              "https://r\xEF\xBF\xBD.example");

    // Records only of other nodes: a success with nothing in it.
    answer.answers = {txt(theirs, {"addr=10.9.9.9:9"})};
    // The node id still comes from the question, even with no record of its own.
    const auto nothing = node_info_from_txt_attrs(*parse_dns_discovery_answer(answer));
    EXPECT_EQ(nothing.node_id, key);
    EXPECT_TRUE(nothing.node_addr().is_empty());

    // A question that is not for a node fails, whatever the records say.
    answer.questions = {{"www.example.org", dns::kTypeTxt, dns::kClassIn}};
    answer.answers = {txt(mine, {"addr=10.1.1.1:1"})};
    auto refused = parse_dns_discovery_answer(answer);
    ASSERT_FALSE(refused.has_value());
    // The message names the expected form with a fixed placeholder, not the queried name.
    EXPECT_EQ(refused.error().message(), "invalid DNS answer: not a query for _pellix.z32encodedpubkey");
}

}  // namespace
}  // namespace pellix
