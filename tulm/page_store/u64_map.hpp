// A hash map from 64-bit keys (file offsets, packed page numbers) to small
// values, stored in one flat array with linear probing.
//
// The page cache looks a page up on every step of every descent. A node-based
// map costs a dependent cache miss per lookup (bucket, then node) before the
// page itself is touched; here the key and the value sit side by side in the
// slot the hash names, so a lookup touches one line of the array.
//
// The key ~0 is reserved as the empty-slot marker: no file offset or packed
// page number takes it. Removal shifts later entries of the probe run back
// (no tombstones), so lookups stay short after many removals. Pointers to
// values stay valid until the next insertion or removal.
//
// Not thread-safe: lookups may run concurrently with each other, changes need
// exclusive access (the page cache's locks provide both).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "platform/panic.hpp"

namespace tulm {

template <class V>
class U64Map {
public:
    static constexpr uint64_t EMPTY = ~uint64_t{0};

    U64Map() = default;
    U64Map(const U64Map&) = delete;
    U64Map& operator=(const U64Map&) = delete;
    U64Map(U64Map&& o) noexcept
        : slots_(std::exchange(o.slots_, nullptr)),
          mask_(std::exchange(o.mask_, 0)),
          size_(std::exchange(o.size_, 0)) {}
    U64Map& operator=(U64Map&& o) noexcept {
        if (this != &o) {
            destroy();
            slots_ = std::exchange(o.slots_, nullptr);
            mask_ = std::exchange(o.mask_, 0);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~U64Map() { destroy(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    V* find(uint64_t key) {
        return const_cast<V*>(static_cast<const U64Map*>(this)->find(key));
    }
    const V* find(uint64_t key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return s.value();
            if (s.key == EMPTY) return nullptr;
        }
    }
    bool contains(uint64_t key) const { return find(key) != nullptr; }

    // Inserts when absent: (value, true); else the present value, unchanged.
    template <class... Args>
    std::pair<V*, bool> try_emplace(uint64_t key, Args&&... args) {
        SLV_ASSERT(key != EMPTY, "the reserved key entered a page map");
        if ((size_ + 1) * 4 > capacity() * 3) grow();
        size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) return {s.value(), false};
            if (s.key == EMPTY) break;
        }
        Slot& s = slots_[i];
        ::new (s.storage) V(std::forward<Args>(args)...);
        s.key = key;
        ++size_;
        return {s.value(), true};
    }

    // Moves the value out and removes the entry; false when absent.
    bool take(uint64_t key, V& out) {
        Slot* s = find_slot(key);
        if (s == nullptr) return false;
        out = std::move(*s->value());
        erase_slot(s);
        return true;
    }
    bool erase(uint64_t key) {
        Slot* s = find_slot(key);
        if (s == nullptr) return false;
        erase_slot(s);
        return true;
    }

    // A large array is given back: a map that held one big transaction's
    // pages is then cleared cheaply by the small transactions after it.
    void clear() {
        if (slots_ == nullptr) return;
        for (size_t i = 0; i <= mask_ && size_ > 0; ++i) {
            if (slots_[i].key != EMPTY) {
                slots_[i].value()->~V();
                slots_[i].key = EMPTY;
                --size_;
            }
        }
        if (capacity() > KEEP_CAPACITY) {
            ::operator delete(slots_);
            slots_ = nullptr;
            mask_ = 0;
        }
    }

    // Visits every entry in slot order (exclusive access; no changes meanwhile).
    template <class F>
    void for_each(F&& f) {
        if (slots_ == nullptr) return;
        for (size_t i = 0; i <= mask_; ++i) {
            if (slots_[i].key != EMPTY) f(slots_[i].key, *slots_[i].value());
        }
    }

private:
    struct Slot {
        uint64_t key;
        alignas(V) unsigned char storage[sizeof(V)];
        V* value() { return std::launder(reinterpret_cast<V*>(storage)); }
        const V* value() const { return std::launder(reinterpret_cast<const V*>(storage)); }
    };

    static constexpr size_t KEEP_CAPACITY = 1024;

    size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }

    // Fibonacci hashing: offsets are multiples of the page size, so their low
    // bits carry nothing; the multiply spreads the high ones.
    size_t home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    Slot* find_slot(uint64_t key) {
        if (size_ == 0) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) return &s;
            if (s.key == EMPTY) return nullptr;
        }
    }

    // Backward-shift deletion: later members of the run move into the hole
    // unless their home lies cyclically after it.
    void erase_slot(Slot* s) {
        s->value()->~V();
        size_t hole = static_cast<size_t>(s - slots_);
        for (size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
            Slot& next = slots_[i];
            if (next.key == EMPTY) break;
            const size_t h = home(next.key);
            // Whether `h` lies cyclically in (hole, i]: then it must stay.
            const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (stays) continue;
            ::new (slots_[hole].storage) V(std::move(*next.value()));
            next.value()->~V();
            slots_[hole].key = next.key;
            next.key = EMPTY;
            hole = i;
        }
        slots_[hole].key = EMPTY;
        --size_;
    }

    void grow() {
        const size_t old_capacity = capacity();
        const size_t new_capacity = old_capacity == 0 ? 16 : old_capacity * 2;
        Slot* old = slots_;
        slots_ = allocate(new_capacity);
        mask_ = new_capacity - 1;
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i].key == EMPTY) continue;
            size_t j = home(old[i].key);
            while (slots_[j].key != EMPTY) j = (j + 1) & mask_;
            ::new (slots_[j].storage) V(std::move(*old[i].value()));
            old[i].value()->~V();
            slots_[j].key = old[i].key;
        }
        ::operator delete(old);
    }

    static Slot* allocate(size_t n) {
        Slot* slots = static_cast<Slot*>(::operator new(n * sizeof(Slot)));
        for (size_t i = 0; i < n; ++i) slots[i].key = EMPTY;
        return slots;
    }

    void destroy() {
        clear();
        ::operator delete(slots_);
        slots_ = nullptr;
        mask_ = 0;
    }

    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    size_t size_ = 0;
};

}  // namespace tulm
