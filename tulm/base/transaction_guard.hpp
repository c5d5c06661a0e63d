// The token of one live transaction.
//
// `TransactionGuard` is held through a shared pointer by a transaction and
// by everything opened through it (tree views, writers, tables, ranges).
// While any holder lives, the transaction stays registered and the pages of
// its snapshot stay allocated; releasing the last reference ends the write
// transaction, or releases the read registration, in the registry that issued
// it (the database's transaction tracker). Lower layers only carry guards
// along; they never look inside one.
#pragma once

#include <memory>
#include <optional>

#include "tulm/types.hpp"

namespace tulm {

// Who issues guards and takes them back.
class TransactionRegistry {
public:
    virtual void end_write_transaction(TransactionId id) = 0;
    virtual void deallocate_read_transaction(TransactionId id) = 0;

protected:
    ~TransactionRegistry() = default;
};

class TransactionGuard {
public:
    static std::shared_ptr<TransactionGuard> new_read(TransactionId id, std::shared_ptr<TransactionRegistry> registry) {
        return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(registry), false));
    }
    static std::shared_ptr<TransactionGuard> new_write(TransactionId id, std::shared_ptr<TransactionRegistry> registry) {
        return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(registry), true));
    }
    // A guard registered nowhere, for trees opened outside any transaction.
    static std::shared_ptr<TransactionGuard> fake() {
        return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::nullopt, nullptr, false));
    }

    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard() {
        if (!registry_ || !transaction_id_) return;
        if (is_write_) {
            registry_->end_write_transaction(*transaction_id_);
        } else {
            registry_->deallocate_read_transaction(*transaction_id_);
        }
    }

    const std::optional<TransactionId>& id() const { return transaction_id_; }
    bool is_write() const { return is_write_; }

private:
    TransactionGuard(std::optional<TransactionId> id, std::shared_ptr<TransactionRegistry> registry, bool is_write)
        : transaction_id_(id), registry_(std::move(registry)), is_write_(is_write) {}

    std::optional<TransactionId> transaction_id_;
    std::shared_ptr<TransactionRegistry> registry_;
    bool is_write_;
};

}  // namespace tulm
