// Linked into every program of the coverage build (scripts/coverage-per-test).
// Tests end the program with SIGKILL, which writes no counters: kill_shim.c turns that
// SIGKILL into SIGUSR2, on which the counters are written before the program dies of the
// SIGKILL it was sent. And a program a test starts with an environment of its own writes
// its counters under the prefix of the test that started it, found up the parent chain.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "proc_file.h"

extern void __gcov_dump(void);

static void dumpAndDie(int sig) {
    (void)sig;
    __gcov_dump();
    signal(SIGKILL, SIG_DFL);
    raise(SIGKILL);
}

static int prefixOf(pid_t pid, char* out, size_t size) {
    static char buf[1 << 16];
    long n = readProcFile(pid, "environ", buf, sizeof buf);
    for (long i = 0; i < n; i += (long)strlen(buf + i) + 1) {
        if (strncmp(buf + i, "GCOV_PREFIX=", 12) == 0) {
            snprintf(out, size, "%s", buf + i + 12);
            return 1;
        }
    }
    return 0;
}

static pid_t parentOf(pid_t pid) {
    pid_t parent = 0;
    return procState(pid, &parent) ? parent : 0;
}

__attribute__((constructor)) static void installCountersHook(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = dumpAndDie;
    sigaction(SIGUSR2, &sa, NULL);
    if (getenv("GCOV_PREFIX")) return;
    char prefix[4096];
    pid_t p = getppid();
    for (int up = 0; up < 8 && p > 1; up++, p = parentOf(p)) {
        if (prefixOf(p, prefix, sizeof prefix)) {
            setenv("GCOV_PREFIX", prefix, 1);
            setenv("GCOV_PREFIX_STRIP", "0", 1);
            return;
        }
    }
}
