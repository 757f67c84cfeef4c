// Writes the built-in application defaults as an application-defaults file (one resource line
// each), so that an installed file and the built-in table never differ.
#include <cstdio>

#include "xq_fallback.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s output-file\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "w");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    for (int i = 0; fallback_resources[i] != nullptr; i++)
        fprintf(f, "%s\n", fallback_resources[i]);
    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
