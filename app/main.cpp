// Selvras desktop entry point.
#include <cstdio>

int main() {
    std::puts("Selvras: the desktop shell is not built yet.");
    return 0;
}
