// The coroutine type of every task and wait of the runtime kit.
//
// Two faults of g++ 12 to keep in mind in every coroutine (both crash or
// corrupt memory at run time, without a warning):
// - A co_await expression as the condition of if, while, do-while, for or
//   switch (also `if (!(co_await x))`) miscompiles. Await into a variable
//   first; a declaration condition is fine:
//       auto ok = co_await step();  if (ok) ...
//       while (auto message = co_await inbox.recv()) ...
// - A temporary of an aggregate type made with braces inside a co_await
//   expression is destroyed twice:
//       co_await inbox.send(Request{id, std::move(reply)});   // broken
//   Name it first and move it in:
//       Request request{id, std::move(reply)};
//       co_await inbox.send(std::move(request));
//   Classes with constructors, and aggregates outside co_await expressions
//   (co_return Request{...} included), are not affected.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace selvras::rt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace selvras::rt
