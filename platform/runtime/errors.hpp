// Small error values shared by the channels of the runtime kit.
#pragma once

#include <string_view>

namespace selvras::rt {

// A one-shot reply channel whose sender went away (dropped, or its task
// ended by a panic or cancellation) without answering.
enum class RecvError { closed };

// A non-waiting receive that found nothing: `empty` (try again later) or
// `closed` (nothing will ever arrive).
enum class TryRecvError { empty, closed };

constexpr std::string_view to_string(RecvError) {
    return "the sender went away without answering";
}
constexpr std::string_view to_string(TryRecvError e) {
    return e == TryRecvError::empty ? "channel empty" : "channel closed";
}

}  // namespace selvras::rt
