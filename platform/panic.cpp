/*
 * Builds panic texts and throws them as Panic; exit_on_uncaught_panic stores a label and exit code
 * in globals and installs a terminate handler that prints one labelled line to standard error and
 * exits with that code.
 */
#include "platform/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace selvras {

void panic(std::string_view what, std::source_location where) {
    throw Panic(fmt::format("{} ({}:{})", what, where.file_name(), where.line()));
}

namespace {

int uncaught_exit_code = 101;
std::string uncaught_label;

[[noreturn]] void end_after_uncaught() {
    std::string what = "terminated without an exception";
    if (std::exception_ptr current = std::current_exception()) {
        // Rethrowing is the only way to read the active exception's text; with no active exception
        // the default text stays.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
            what = "an exception of an unknown type";
        }
    }
    std::fprintf(stderr, "%s: %s\n", uncaught_label.c_str(), what.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers, so the line is flushed by hand first.
    std::_Exit(uncaught_exit_code);
}

}  // namespace

void exit_on_uncaught_panic(int exit_code, std::string label) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    uncaught_exit_code = exit_code;
    uncaught_label = std::move(label);
    std::set_terminate(&end_after_uncaught);
}

namespace detail {
std::string assert_text(std::string_view condition, std::string_view message) {
    return fmt::format("assertion failed: {}: {}", message, condition);
}
}  // namespace detail

}  // namespace selvras
