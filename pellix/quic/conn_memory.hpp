// Memory for the QUIC library's connections. Every handshake allocates and
// frees the same few blocks of 2-16 KiB (packet and crypto buffers, the
// connection itself) dozens of times; the general allocator serves those
// sizes slowly and keeps growing and trimming its heap for them. These
// functions keep freed blocks of those sizes on a shelf of the freeing
// thread (up to a bound) and hand them out again.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace pellix::quic {

// The allocator to give every connection; lives as long as the process.
const ngtcp2_mem* conn_memory();

// Bytes held on the calling thread's shelf (for tests).
std::size_t conn_memory_shelved_bytes();

}  // namespace pellix::quic
