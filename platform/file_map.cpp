#include "platform/file_map.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

namespace selvras {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The maps the SIGBUS handler knows: address ranges, and a flag set when a
// fault inside one was answered with zeros. Fixed and static, so the handler
// reads it without locks or allocation.
struct Slot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut_short{false};
};
constexpr size_t SLOTS = 256;
std::array<Slot, SLOTS> slots;
std::mutex slots_lock;  // claims and releases (not the handler)

struct sigaction previous_bus_action;

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : slots) {
        const uintptr_t begin = s.begin.load(std::memory_order_acquire);
        if (begin == 0 || addr < begin || addr >= s.end.load(std::memory_order_acquire)) continue;
        // The file behind this page is gone: zeros in its place, read-only
        // like the rest of the map. The faulting read then goes on.
        const uintptr_t page = addr & ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
        s.cut_short.store(true, std::memory_order_release);
        void* zeros = ::mmap(reinterpret_cast<void*>(page), static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) return;
        break;
    }
    // Not ours (or no way to patch it): what would have happened without us.
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        if (previous_bus_action.sa_sigaction != nullptr) {
            previous_bus_action.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN &&
               previous_bus_action.sa_handler != nullptr) {
        previous_bus_action.sa_handler(sig);
        return;
    }
    // The default action: the fault repeats on return and ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_bus_action);
    });
}

int claim_slot(uintptr_t begin, uintptr_t end) {
    std::lock_guard l(slots_lock);
    for (size_t i = 0; i < SLOTS; ++i) {
        if (slots[i].begin.load(std::memory_order_relaxed) != 0) continue;
        slots[i].cut_short.store(false, std::memory_order_relaxed);
        slots[i].end.store(end, std::memory_order_release);
        slots[i].begin.store(begin, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void release_slot(int slot) {
    if (slot < 0) return;
    std::lock_guard l(slots_lock);
    slots[static_cast<size_t>(slot)].begin.store(0, std::memory_order_release);
    slots[static_cast<size_t>(slot)].end.store(0, std::memory_order_release);
}

uint64_t round_down(uint64_t n, uint64_t unit) { return n / unit * unit; }

}  // namespace

uint64_t FileMap::page_size() {
    static const uint64_t size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::expected<std::unique_ptr<FileMap>, std::error_code> FileMap::create(const LockedFile& file, uint64_t reserve,
                                                                         uint64_t file_len) {
    const uint64_t unit = page_size();
    const uint64_t reserved = round_down(reserve + unit - 1, unit);
    if (reserved == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    void* range = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return std::unexpected(last_error());
    install_handler();
    auto* base = static_cast<uint8_t*>(range);
    const int slot = claim_slot(reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + reserved);
    std::unique_ptr<FileMap> map(new FileMap(file.fd_, base, reserved, slot));
    if (std::error_code ec = map->follow(file_len)) return std::unexpected(ec);
    return map;
}

FileMap::~FileMap() {
    release_slot(slot_);
    ::munmap(base_, reserved_);
}

bool FileMap::cut_short() const {
    return slot_ >= 0 && slots[static_cast<size_t>(slot_)].cut_short.load(std::memory_order_acquire);
}

std::error_code FileMap::follow(uint64_t file_len) {
    const uint64_t want = std::min(round_down(file_len, page_size()), reserved_);
    const uint64_t have = mapped_.load(std::memory_order_relaxed);
    if (want > have) {
        void* p = ::mmap(base_ + have, want - have, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(have));
        if (p == MAP_FAILED) return last_error();
        mapped_.store(want, std::memory_order_release);
    } else if (want < have) {
        // Readers stop taking the tail first; a reader that took it just
        // before reads zeros instead of faulting past the end of the file.
        mapped_.store(want, std::memory_order_release);
        void* p = ::mmap(base_ + want, have - want, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) return last_error();
    }
    return {};
}

}  // namespace selvras
