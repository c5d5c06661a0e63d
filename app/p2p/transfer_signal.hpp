// The cancel signal of one transfer, shared by `p2p_cancel_download` (which
// finds it in the transfers map) and the transfer's own task.
//
// A cancel either stops the transfer or is refused, never both: the
// transfer marks the moment it starts putting the file in place
// (`enter_final_phase`), and a cancel after that moment is answered "too
// late" instead of being delivered and then ignored. Once the transfer has
// ended (`end`), a cancel finds nobody to deliver to.
//
// Any thread may call any member.
#pragma once

#include <mutex>

#include "platform/runtime/cancellation.hpp"

namespace selvras::p2p {

class TransferSignal {
public:
    enum class CancelAnswer {
        delivered,  // the transfer will stop with "transfer cancelled"
        too_late,   // the file is being put in place; the transfer completes
        ended,      // the transfer has already ended
    };

    // The one sender's act. Delivering twice is allowed.
    CancelAnswer cancel() {
        std::lock_guard lock(mutex_);
        if (ended_) return CancelAnswer::ended;
        if (final_phase_) return CancelAnswer::too_late;
        cancelled_ = true;
        token_.cancel();
        return CancelAnswer::delivered;
    }

    // Fires on a delivered cancel; the transfer's waits race against it.
    const rt::CancellationToken& token() const { return token_; }
    bool is_cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // From here on cancels are refused. False when one was delivered first:
    // the transfer must stop instead.
    bool enter_final_phase() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        final_phase_ = true;
        return true;
    }

    // The transfer's task no longer listens.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool final_phase_ = false;
    bool ended_ = false;
    rt::CancellationToken token_;
};

}  // namespace selvras::p2p
