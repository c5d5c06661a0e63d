/*
 * Renders an error with its causes, and compares errors by message and, recursively, by their
 * cause chains.
 */
#include "pellix/base/error.hpp"

namespace pellix {

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

bool operator==(const Error& a, const Error& b) {
    if (a.message_ != b.message_) {
        return false;
    }
    // Two absent causes compare equal; one absent cause does not.
    if (!a.cause_ || !b.cause_) {
        return a.cause_ == b.cause_;
    }
    return *a.cause_ == *b.cause_;
}

}  // namespace pellix
