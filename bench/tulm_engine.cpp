// tulm in db_bench. Not plugged in yet: this answers nullptr, and db_bench
// then runs the peers alone. To plug it in, implement the engine here over
// tulm's public API (see bench/db_engine.hpp for the contract: one table,
// durable commit = `Durability` `Immediate`, non-durable = `NonDurable`),
// add `tulm` to db_bench's DEPS in bench/CMakeLists.txt, and return it below.
#include "bench/db_engine.hpp"

namespace db_bench {

std::unique_ptr<Engine> open_tulm_engine(const EngineOptions&) { return nullptr; }

}  // namespace db_bench
