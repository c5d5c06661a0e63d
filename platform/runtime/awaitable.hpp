// The coroutine type of every task and wait of the runtime kit.
//
// A compiler fault to keep in mind in every coroutine (g++ 12): a temporary
// of an aggregate type made with braces inside a co_await expression is
// destroyed twice, e.g.
//     co_await inbox.send(Request{id, std::move(reply)});   // broken
// Name it first and move it in:
//     Request request{id, std::move(reply)};
//     co_await inbox.send(std::move(request));
// Classes with constructors, and aggregates outside co_await expressions
// (co_return Request{...} included), are not affected.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace selvras::rt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace selvras::rt
