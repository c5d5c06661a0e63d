// One running instance per user session. The first launch owns the
// application's well-known name on the session bus and serves an object
// there; a later launch finds the name taken, hands its command-line
// arguments to the running instance ("Activate") and ends.
//
// Without a session bus nothing can be told apart: every launch runs.
//
// `claim` runs on the main thread before the event loop; the running
// instance's listener is called on the main context (the event loop) for
// each later launch.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace selvras {

class SingleInstance {
public:
    using Listener = std::function<void(const std::vector<std::string>& arguments)>;

    // `bus_name` is the application's identifier ("com.selvra.desktop").
    // Answers the claim of the first instance (also when there is no session
    // bus), or an empty pointer when another instance runs and took the
    // arguments; fails when another instance runs but did not answer.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::string& bus_name,
                                                                            const std::vector<std::string>& arguments);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Who hears of later launches; until it is set they are answered and
    // dropped.
    void on_activate(Listener listener);

    // The interface later launches call.
    static constexpr const char* interface_name = "com.selvra.desktop.Instance";

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras
