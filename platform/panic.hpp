// Fatal assertions for broken internal invariants.
//
// A broken invariant is a bug in our own code, never bad outside input (that
// is an error value). Meeting one throws `Panic`: the task or thread that hit
// it ends there (the runtime kit catches it at the task boundary and any reply
// the task still owed answers with an error), and a panic that escapes to a
// thread's top or through a noexcept frame ends the process.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace selvras {

class Panic final : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Raises a panic whose text says what broke and where.
[[noreturn]] void panic(std::string_view what,
                        std::source_location where = std::source_location::current());

// From now on, an exception that nothing catches (one that escaped a bare
// thread or met a noexcept frame) ends the process with `exit_code` after one
// line on standard error, "<label>: <what broke>", in place of an abort.
void exit_on_uncaught_panic(int exit_code, std::string label);

}  // namespace selvras

// SLV_ASSERT(cond, message): message is any expression convertible to
// std::string_view and is evaluated only when the assertion fails.
#define SLV_ASSERT(cond, message)                                   \
    do {                                                            \
        if (!(cond)) [[unlikely]] {                                 \
            ::selvras::panic(::selvras::detail::assert_text(#cond, (message))); \
        }                                                           \
    } while (0)

namespace selvras::detail {
std::string assert_text(std::string_view condition, std::string_view message);
}
