// SHA-256 (FIPS 180-4) on OpenSSL's libcrypto, which uses the processor's SHA
// extensions where it has them.
//
// `Sha256` hashes a stream piece by piece; one owner at a time (move-only).
// The free functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace selvras::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far; the hasher then starts afresh.
    Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

Digest digest(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Digest& digest);

}  // namespace selvras::sha256
