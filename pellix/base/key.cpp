#include "pellix/base/key.hpp"

#include <sodium.h>

#include <cstring>

#include "platform/panic.hpp"

namespace pellix {

namespace {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    SLV_ASSERT(ready, "libsodium failed to initialise");
}

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs (least significant
// first), every value kept fully reduced. Only point decoding uses it, where
// constant time does not matter: public keys are public.
using Fe = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};
constexpr Fe kPMinus2 = {0xffffffffffffffebull, ~0ull, ~0ull, 0x7fffffffffffffffull};

bool geq(const Fe& a, const Fe& b) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return true;
}

Fe sub_raw(const Fe& a, const Fe& b) {
    Fe r{};
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128{a[i]} - b[i] - borrow;
        r[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) != 0 ? 1 : 0;
    }
    return r;
}

Fe reduce(Fe a) {
    while (geq(a, kP)) {
        a = sub_raw(a, kP);
    }
    return a;
}

Fe fe_from(uint64_t v) { return {v, 0, 0, 0}; }

Fe add(const Fe& a, const Fe& b) {
    Fe r{};
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        carry += u128{a[i]} + b[i];
        r[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    // 2^256 = 38 (mod p)
    u128 c = carry * 38;
    for (int i = 0; i < 4 && c != 0; ++i) {
        c += r[i];
        r[i] = static_cast<uint64_t>(c);
        c >>= 64;
    }
    return reduce(r);
}

Fe sub(const Fe& a, const Fe& b) { return geq(a, b) ? sub_raw(a, b) : add(a, sub_raw(kP, b)); }

Fe mul(const Fe& a, const Fe& b) {
    uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            carry += u128{a[i]} * b[j] + t[i + j];
            t[i + j] = static_cast<uint64_t>(carry);
            carry >>= 64;
        }
        t[i + 4] = static_cast<uint64_t>(carry);
    }
    Fe r{};
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        carry += u128{t[i]} + u128{t[i + 4]} * 38;
        r[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    u128 c = carry * 38;
    for (int i = 0; i < 4 && c != 0; ++i) {
        c += r[i];
        r[i] = static_cast<uint64_t>(c);
        c >>= 64;
    }
    return reduce(r);
}

Fe power(const Fe& base, const Fe& exponent) {
    Fe result = fe_from(1);
    for (int bit = 255; bit >= 0; --bit) {
        result = mul(result, result);
        if ((exponent[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) {
            result = mul(result, base);
        }
    }
    return result;
}

Fe square_times(Fe a, int times) {
    for (int i = 0; i < times; ++i) {
        a = mul(a, a);
    }
    return a;
}

// z^((p - 1) / 2) = z^(2^254 - 10): 1 for a nonzero square, p - 1 for a
// non-square. An addition chain through z^(2^250 - 1) takes 254 squarings
// and 13 multiplications, half the work of plain square-and-multiply.
Fe legendre(const Fe& z) {
    const Fe z2 = mul(z, z);
    const Fe z9 = mul(square_times(z2, 2), z);
    const Fe z11 = mul(z9, z2);
    const Fe e5 = mul(mul(z11, z11), z9);                 // 2^5 - 1
    const Fe e10 = mul(square_times(e5, 5), e5);          // 2^10 - 1
    const Fe e20 = mul(square_times(e10, 10), e10);       // 2^20 - 1
    const Fe e40 = mul(square_times(e20, 20), e20);       // 2^40 - 1
    const Fe e50 = mul(square_times(e40, 10), e10);       // 2^50 - 1
    const Fe e100 = mul(square_times(e50, 50), e50);      // 2^100 - 1
    const Fe e200 = mul(square_times(e100, 100), e100);   // 2^200 - 1
    const Fe e250 = mul(square_times(e200, 50), e50);     // 2^250 - 1
    const Fe z6 = mul(mul(z2, z2), z2);
    return mul(square_times(e250, 4), z6);                // 2^254 - 16 + 6
}

const Fe& curve_d() {
    // d = -121665 / 121666
    static const Fe d = mul(sub(fe_from(0), fe_from(121665)), power(fe_from(121666), kPMinus2));
    return d;
}

// Keys that passed the point check lately, one slot per first byte, per
// thread: every disco packet names its sender, and the few peers a node
// talks to would otherwise cost one exponentiation per packet. A slot holds
// the whole key, so a miss or an overwritten slot only means a full check.
struct RememberedPoints {
    std::array<std::array<uint8_t, 32>, 256> keys{};
    std::array<bool, 256> used{};
};
thread_local RememberedPoints remembered;

bool remembered_point(const std::array<uint8_t, 32>& raw) {
    return remembered.used[raw[0]] && remembered.keys[raw[0]] == raw;
}

void remember_point(const std::array<uint8_t, 32>& raw) {
    remembered.keys[raw[0]] = raw;
    remembered.used[raw[0]] = true;
}

}  // namespace

bool is_curve_point(std::span<const uint8_t, 32> bytes) {
    // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root. The denominator is never
    // zero (-1/d is not a square), so the quotient is a square exactly when
    // the product is: one exponentiation, no inversion, and no subgroup check
    // (a key from a peer is read at every handshake).
    Fe y{};
    for (int i = 0; i < 4; ++i) {
        uint64_t limb = 0;
        for (int k = 7; k >= 0; --k) {
            limb = (limb << 8) | bytes[static_cast<std::size_t>(8 * i + k)];
        }
        y[static_cast<std::size_t>(i)] = limb;
    }
    y[3] &= 0x7fffffffffffffffull;  // the sign of x
    y = reduce(y);
    const Fe yy = mul(y, y);
    const Fe u = sub(yy, fe_from(1));
    const Fe v = add(mul(curve_d(), yy), fe_from(1));
    if (u == fe_from(0)) {
        return true;  // x = 0
    }
    return legendre(mul(u, v)) == fe_from(1);
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

std::expected<PublicKey, SignatureError> PublicKey::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != kLength) {
        return std::unexpected(SignatureError{});
    }
    std::array<uint8_t, kLength> raw;
    std::memcpy(raw.data(), bytes.data(), kLength);
    if (!remembered_point(raw)) {
        if (!is_curve_point(std::span<const uint8_t, 32>(raw))) {
            return std::unexpected(SignatureError{});
        }
        remember_point(raw);
    }
    return PublicKey(raw);
}

std::expected<PublicKey, DecodeError> PublicKey::deserialize(CompactReader& reader) {
    auto raw = reader.fixed(kLength);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    auto key = from_bytes(*raw);
    if (!key) {
        return std::unexpected(DecodeError::invalid("not an Ed25519 public key"));
    }
    return *key;
}

std::expected<void, SignatureError> PublicKey::verify(std::span<const uint8_t> message,
                                                      std::span<const uint8_t, 64> signature) const {
    ensure_sodium();
    // libsodium checks s < L, refuses small-order R and keys, and compares
    // the recomputed R byte for byte.
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                    bytes_.data()) != 0) {
        return std::unexpected(SignatureError{});
    }
    return {};
}

std::string PublicKey::display_hex() const { return to_hex(bytes_); }
std::string PublicKey::short_hex() const { return to_hex(std::span(bytes_).first(5)); }
std::string PublicKey::debug_string() const { return "PublicKey(" + display_hex() + ")"; }

SecretKey SecretKey::from_bytes(std::span<const uint8_t, 32> seed) {
    ensure_sodium();
    std::array<uint8_t, 32> s;
    std::memcpy(s.data(), seed.data(), 32);
    std::array<uint8_t, 32> pk;
    std::array<uint8_t, 64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
    sodium_memzero(sk.data(), sk.size());
    auto pub = PublicKey::from_bytes(pk);
    SLV_ASSERT(pub.has_value(), "a derived Ed25519 public key is a curve point");
    return SecretKey(s, *pub);
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    std::array<uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    auto key = from_bytes(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SecretKey::SecretKey(const SecretKey&) = default;
SecretKey& SecretKey::operator=(const SecretKey&) = default;
SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

Signature SecretKey::sign(std::span<const uint8_t> message) const {
    ensure_sodium();
    std::array<uint8_t, 64> sk;
    std::memcpy(sk.data(), seed_.data(), 32);
    std::memcpy(sk.data() + 32, public_.as_bytes().data(), 32);
    Signature sig;
    const int rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    SLV_ASSERT(rc == 0, "signature operation failed");
    return sig;
}

}  // namespace pellix
