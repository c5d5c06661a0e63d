// A shared, immutable view of bytes: a slice of a reference-counted buffer.
// Copies and slices share the storage, so a received frame's payload can be
// handed on without copying. Safe to pass between threads; never mutated.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/panic.hpp"

namespace pellix {

class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::vector<uint8_t> bytes)
        : storage_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), size_(storage_->size()) {}
    Bytes(std::shared_ptr<const std::vector<uint8_t>> storage, std::size_t offset, std::size_t size)
        : storage_(std::move(storage)), offset_(offset), size_(size) {
        SLV_ASSERT(offset_ + size_ <= (storage_ ? storage_->size() : 0), "bytes slice out of range");
    }
    static Bytes copy_of(std::span<const uint8_t> bytes) { return Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

    const uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> span() const { return {data(), size_}; }
    operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view, as a span is

    // Bytes the shared storage holds (what a payload costs in memory).
    std::size_t storage_capacity() const { return storage_ ? storage_->capacity() : 0; }

    Bytes slice(std::size_t offset, std::size_t size) const {
        SLV_ASSERT(offset + size <= size_, "bytes slice out of range");
        return Bytes(storage_, offset_ + offset, size);
    }
    Bytes slice_from(std::size_t offset) const { return slice(offset, size_ - offset); }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.size_ == b.size_ && std::equal(a.span().begin(), a.span().end(), b.span().begin());
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> storage_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace pellix
