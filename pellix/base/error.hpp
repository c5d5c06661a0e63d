// The error value of the networking stack: a message and an optional cause,
// so that a failure reads as a chain from the outermost message inward
// ("Discovery service failed: No discovery services configured").
// A plain value: copyable (causes are shared, immutable), safe between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace pellix {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    // The error this one wraps, or null.
    const Error* cause() const { return cause_.get(); }
    // The message and every cause, joined with ": ".
    std::string chain() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace pellix

// "{}" prints the message alone; "{:#}" prints the whole chain.
template <>
struct fmt::formatter<pellix::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    fmt::format_context::iterator format(const pellix::Error& e, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
    }
};
