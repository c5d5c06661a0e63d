// A stack with a fixed capacity kept inline: the tree walks keep at most one
// pending entry per tree level, and a tree over 2^64 bytes has fewer than 64
// levels, so they never need the heap.
#pragma once

#include <array>
#include <cstddef>

#include "platform/panic.hpp"

namespace lattin {

template <class T, std::size_t N>
class FixedStack {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void push(const T& value) {
        SLV_ASSERT(size_ < N, "tree walk stack overflow");
        items_[size_++] = value;
    }
    T pop() {
        SLV_ASSERT(size_ > 0, "tree walk stack underflow");
        return items_[--size_];
    }
    T& top() {
        SLV_ASSERT(size_ > 0, "tree walk stack is empty");
        return items_[size_ - 1];
    }
    const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
};

// Room for one entry per level of the deepest possible tree, plus one.
inline constexpr std::size_t kMaxTreeDepth = 66;

}  // namespace lattin
