// Compiled as test code of the AddressSanitizer build: its signed overflow
// must end the process with a report that names this file and line.
#include <climits>
#include <cstdio>

int main(int argc, char **) {
    int value = INT_MAX - 1;
    value += argc;  // INT_MAX when run without arguments
    value += argc;  // overflows
    std::printf("%d\n", value);
    return 0;
}
