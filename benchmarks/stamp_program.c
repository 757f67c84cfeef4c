/* The program the starter_launch benchmark runs as its job: it prints the CLOCK_REALTIME
 * moment it started ("start S.US") and the one it exits at ("exit S.US"); with an argument N
 * it sleeps N milliseconds in between. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void stamp(const char* what)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    printf("%s %lld.%06ld\n", what, (long long)ts.tv_sec, ts.tv_nsec / 1000);
}

int main(int argc, char** argv)
{
    stamp("start");
    if (argc > 1) {
        long ms = atol(argv[1]);
        struct timespec d = {ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&d, NULL);
    }
    stamp("exit");
    fflush(stdout);
    return 0;
}
