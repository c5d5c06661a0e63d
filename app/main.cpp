// Selvras desktop entry point.
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    return selvras::run(std::vector<std::string>(argv, argv + argc));
}
