/*
 * Serves DNS over UDP from one io_context on a dedicated thread. start binds the socket, arms
 * receive and then starts the thread; each datagram goes to answer, and receive re-arms for the
 * next. answer logs the query, picks a Behaviour from the rules and collects records, all under
 * mutex_. It then replies at once, after a timer, or not at all. The public setters and getters
 * share mutex_, and arrived_ wakes wait_for_queries whenever a query is logged.
 */
#include "pellix-relay/testing/dns_responder.hpp"

#include <boost/asio/steady_timer.hpp>

namespace pellix::testing {

namespace asio = boost::asio;

namespace {

// Names compare without case and without a final dot (dns::same_name):
// records are kept under that form, so that thousands of names (a
// benchmark's) are found without a scan.
std::string name_key(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace

DnsResponder::DnsResponder() : socket_(io_), buffer_(4096) {}

std::unique_ptr<DnsResponder> DnsResponder::start(const std::string& ip) {
    std::unique_ptr<DnsResponder> self(new DnsResponder());
    asio::ip::udp::endpoint at(asio::ip::make_address(ip), 0);
    self->socket_.open(at.protocol());
    self->socket_.bind(at);
    // Arming the receive first gives io_.run pending work; with none it would return at once and
    // the thread would end.
    self->receive();
    // The raw pointer stays valid because the destructor stops io_ and joins this thread first.
    self->thread_ = std::thread([raw = self.get()] { raw->io_.run(); });
    return self;
}

DnsResponder::~DnsResponder() {
    io_.stop();
    thread_.join();
}

std::pair<IpAddr, uint16_t> DnsResponder::server() const {
    auto ep = socket_.local_endpoint();
    return {ep.address(), ep.port()};
}

void DnsResponder::add(dns::Record record) {
    std::lock_guard lock(mutex_);
    auto key = name_key(record.name);
    // Appends to what the key already holds, so adding a record twice keeps both.
    records_[std::move(key)].push_back(std::move(record));
}

void DnsResponder::set_records(std::string_view name, std::vector<dns::Record> records) {
    auto key = name_key(name);
    std::lock_guard lock(mutex_);
    // An empty list removes the name rather than leaving an empty entry.
    if (records.empty()) {
        records_.erase(key);
    } else {
        records_[std::move(key)] = std::move(records);
    }
}

void DnsResponder::clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void DnsResponder::set_behaviour(Behaviour behaviour, std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    // At most one unnamed rule and one rule per name (by same_name) exist: a rule with the same
    // key is removed before the new one is appended.
    std::erase_if(rules_, [&](const auto& rule) {
        return rule.first.has_value() == name.has_value() && (!name || dns::same_name(*rule.first, *name));
    });
    rules_.emplace_back(std::move(name), behaviour);
}

std::vector<DnsResponder::Query> DnsResponder::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

bool DnsResponder::wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns false if the timeout passes first; answer notifies under the same mutex each time it
    // logs.
    return arrived_.wait_for(lock, timeout, [&] { return queries_.size() >= count; });
}

void DnsResponder::receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
        // operation_aborted ends the loop; other errors are skipped and the receive is armed
        // again.
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec) {
            // from_ goes by value because the next receive overwrites it while a delayed send
            // still needs the endpoint.
            answer(std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)), from_);
        }
        receive();
    });
}

void DnsResponder::answer(const std::vector<uint8_t>& request, asio::ip::udp::endpoint from) {
    auto query = dns::parse(request);
    // Unparsable datagrams, responses and messages with other than one question get no reply and
    // are not logged.
    if (!query || query->questions.size() != 1 || query->is_response()) {
        return;
    }
    const dns::Question& q = query->questions.front();
    dns::Message reply;
    reply.id = query->id;
    // RD is echoed only when the query set it.
    reply.flags = static_cast<uint16_t>(0x8000 | 0x0400 | (query->flags & 0x0100) | 0x0080);  // QR AA RD RA
    reply.questions = query->questions;
    Behaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        // Logged before the behaviour applies, so dropped and delayed queries are counted too.
        queries_.push_back({q.name, q.type, std::chrono::steady_clock::now()});
        arrived_.notify_all();
        const Behaviour* found = nullptr;
        // A rule for the queried name wins over the unnamed one; with neither, the default
        // Behaviour (no delay, no drop) applies.
        for (const auto& [name, b] : rules_) {
            if (name && dns::same_name(*name, q.name)) {
                found = &b;
            } else if (!name && found == nullptr) {
                behaviour = b;
            }
        }
        if (found != nullptr) {
            behaviour = *found;
        }
        if (auto named = records_.find(name_key(q.name)); named != records_.end()) {
            for (const dns::Record& rec : named->second) {
                // An A query for a name holding an A and a CNAME record gets both.
                if (rec.type == q.type || rec.type == dns::kTypeCname) {
                    reply.answers.push_back(rec);
                }
            }
        }
    }
    if (behaviour.drop) {
        return;
    }
    if (behaviour.nxdomain) {
        reply.answers.clear();
        reply.flags |= dns::kRcodeNxDomain;
    }
    // Held by shared_ptr so the delayed send still has the bytes after this function returns.
    auto bytes = std::make_shared<std::vector<uint8_t>>(dns::encode(reply).value_or(std::vector<uint8_t>{}));
    auto send = [this, bytes, from] { socket_.send_to(asio::buffer(*bytes), from); };
    if (behaviour.delay.count() == 0) {
        send();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, behaviour.delay);
    // The handler holds the timer, keeping it alive until it fires; a cancelled wait sends
    // nothing.
    timer->async_wait([timer, send](boost::system::error_code ec) {
        if (!ec) {
            send();
        }
    });
}

}  // namespace pellix::testing
