/*
 * Reads an HTTP response head from a byte stream using Beast's parser, and returns the status, the
 * fields and any bytes read past the head. Also formats status lines and checks header values for
 * forbidden characters.
 */
#include "pellix-relay/client/http.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace pellix::relay {

namespace http = boost::beast::http;
namespace rt = selvras::rt;

rt::awaitable<std::expected<ResponseHead, Error>> read_response_head(ByteStream& stream) {
    http::response_parser<http::empty_body> parser;
    // With eager off, the parser stops after the head. The count that put returns then marks where
    // the head ends, and the bytes after it stay unparsed.
    parser.eager(false);
    parser.header_limit(64 * 1024);
    std::vector<uint8_t> buffer;
    std::size_t parsed = 0;
    std::vector<uint8_t> chunk(16 * 1024);
    while (!parser.is_header_done()) {
        auto n = co_await stream.read_some(chunk);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n == 0) {
            co_return std::unexpected(Error("connection closed before message completed"));
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        boost::beast::error_code ec;
        // Only the bytes not yet consumed are offered again. need_more just means the head is
        // still incomplete, so reading continues.
        parsed += parser.put(boost::asio::buffer(buffer.data() + parsed, buffer.size() - parsed), ec);
        if (ec && ec != http::error::need_more) {
            co_return std::unexpected(Error(fmt::format("invalid HTTP response: {}", ec.message())));
        }
    }
    ResponseHead head;
    const auto& message = parser.get();
    head.status = message.result_int();
    for (const auto& field : message) {
        head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Bytes past the head, such as the start of a relay frame that arrived in the same read, are
    // handed back so the caller can replay them.
    head.read_ahead.assign(buffer.begin() + static_cast<std::ptrdiff_t>(parsed), buffer.end());
    co_return head;
}

// For example, 101 gives "101 Switching Protocols" and 799 gives "799 <unknown status code>".
std::string status_text(unsigned status) {
    auto code = http::int_to_status(status);
    if (code == http::status::unknown) {
        return fmt::format("{} <unknown status code>", status);
    }
    return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(code)));
}

bool valid_header_value(std::string_view value) {
    // The explicit length of 3 keeps the NUL in the search set. A view built from the literal
    // alone would end before the NUL and check only CR and LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace pellix::relay
