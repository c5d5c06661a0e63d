#include "pellix/quic/conn_memory.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace pellix::quic {

namespace {

// Each block starts with its header; the caller's bytes follow, aligned as
// malloc aligns.
struct Header {
    std::size_t size;   // what the caller asked for
    std::size_t shelf;  // size class: 0 for blocks that are never shelved
};
constexpr std::size_t kHeader = 16;
static_assert(sizeof(Header) <= kHeader);

// Classes of whole KiB from 1 to 16 KiB; smaller blocks are served well by
// the general allocator's own caches, larger ones are rare.
constexpr std::size_t kStep = 1024;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kShelfBytes = std::size_t{2} << 20;  // per thread

std::size_t class_of(std::size_t size) {
    if (size < kStep || size > kClasses * kStep) {
        return 0;
    }
    return (size + kStep - 1) / kStep;
}

std::size_t capacity_of(const Header& h) { return h.shelf == 0 ? h.size : h.shelf * kStep; }

// Set when the thread's shelf is gone (the thread is ending): blocks freed
// after that go straight back.
thread_local bool shelf_gone = false;

class Shelf {
public:
    Shelf() {
        for (auto& blocks : blocks_) {
            blocks.reserve(16);
        }
    }
    ~Shelf() {
        shelf_gone = true;
        for (std::size_t c = 0; c < blocks_.size(); ++c) {
            for (void* block : blocks_[c]) {
                ASAN_UNPOISON_MEMORY_REGION(block, kHeader + c * kStep);
                std::free(block);
            }
        }
    }
    Shelf(const Shelf&) = delete;
    Shelf& operator=(const Shelf&) = delete;

    void* take(std::size_t c) {
        auto& blocks = blocks_[c];
        if (blocks.empty()) {
            return nullptr;
        }
        void* block = blocks.back();
        blocks.pop_back();
        bytes_ -= c * kStep;
        ASAN_UNPOISON_MEMORY_REGION(block, kHeader + c * kStep);
        return block;
    }

    // False when the shelf is full: the caller frees the block.
    bool put(std::size_t c, void* block) {
        if (bytes_ + c * kStep > kShelfBytes) {
            return false;
        }
        blocks_[c].push_back(block);
        bytes_ += c * kStep;
        // A shelved block is nobody's: under AddressSanitizer a use after
        // free still shows.
        ASAN_POISON_MEMORY_REGION(block, kHeader + c * kStep);
        return true;
    }

    std::size_t bytes() const { return bytes_; }

private:
    std::array<std::vector<void*>, kClasses + 1> blocks_;
    std::size_t bytes_ = 0;
};

Shelf* shelf() {
    if (shelf_gone) {
        return nullptr;
    }
    thread_local Shelf s;
    return shelf_gone ? nullptr : &s;
}

Header* header_of(void* ptr) { return reinterpret_cast<Header*>(static_cast<std::byte*>(ptr) - kHeader); }

void* allocate(std::size_t size, void*) {
    const std::size_t c = class_of(size);
    void* block = nullptr;
    if (c != 0) {
        if (Shelf* s = shelf()) {
            block = s->take(c);
        }
    }
    if (block == nullptr) {
        block = std::malloc(kHeader + (c == 0 ? size : c * kStep));
        if (block == nullptr) {
            return nullptr;
        }
    }
    ::new (block) Header{size, c};
    return static_cast<std::byte*>(block) + kHeader;
}

void release(void* ptr, void*) {
    if (ptr == nullptr) {
        return;
    }
    Header* h = header_of(ptr);
    if (h->shelf != 0) {
        if (Shelf* s = shelf(); s != nullptr && s->put(h->shelf, h)) {
            return;
        }
    }
    std::free(h);
}

void* allocate_zeroed(std::size_t count, std::size_t size, void* user) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    void* ptr = allocate(count * size, user);
    if (ptr != nullptr) {
        std::memset(ptr, 0, count * size);
    }
    return ptr;
}

void* reallocate(void* ptr, std::size_t size, void* user) {
    if (ptr == nullptr) {
        return allocate(size, user);
    }
    Header* h = header_of(ptr);
    if (h->shelf != 0 && size <= capacity_of(*h) && class_of(size) == h->shelf) {
        h->size = size;
        return ptr;
    }
    void* moved = allocate(size, user);
    if (moved == nullptr) {
        return nullptr;  // the old block stays the caller's
    }
    std::memcpy(moved, ptr, std::min(size, h->size));
    release(ptr, user);
    return moved;
}

const ngtcp2_mem kConnMemory{nullptr, allocate, release, allocate_zeroed, reallocate};

}  // namespace

const ngtcp2_mem* conn_memory() { return &kConnMemory; }

std::size_t conn_memory_shelved_bytes() {
    const Shelf* s = shelf();
    return s == nullptr ? 0 : s->bytes();
}

}  // namespace pellix::quic
