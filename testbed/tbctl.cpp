// tbctl: the test bed from the shell (placeholder until the full tool lands).
#include <cstdio>
int main() {
    std::fprintf(stderr, "tbctl: not yet\n");
    return 2;
}
