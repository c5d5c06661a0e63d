// A start-up whose context builder breaks: the process test checks that it
// ends with exit code 101 before any window exists.
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "platform/panic.hpp"

int main(int argc, char** argv) {
    selvras::RunOptions options;
    options.build_context = [](std::shared_ptr<const selvras::AssetStore>) -> selvras::AppContext {
        SLV_ASSERT(false, "the context builder was told to fail");
        return {};
    };
    return selvras::run(std::vector<std::string>(argv, argv + argc), std::move(options));
}
