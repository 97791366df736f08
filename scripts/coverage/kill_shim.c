// Preloaded into the tests of the coverage run (scripts/coverage-per-test): a SIGKILL sent
// to a program of the coverage build goes as SIGUSR2 first, on which counters_hook.c writes
// the counters and kills the program itself; the caller sees the same death, a moment later.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "proc_file.h"

static int isCoverageProgram(pid_t pid) {
    const char* want = getenv("COVERAGE_PROGRAM");
    char path[64], exe[4096];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    if (!want || n <= 0) return 0;
    exe[n] = 0;
    return strcmp(exe, want) == 0;
}

static int gone(pid_t pid) {  // dead: a zombie waiting for its parent, or reaped
    char state = procState(pid, NULL);
    return state == 0 || state == 'Z' || state == 'X';
}

int kill(pid_t pid, int sig) {
    static int (*real)(pid_t, int);
    if (!real) real = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    if (sig == SIGKILL && pid > 0 && isCoverageProgram(pid) && real(pid, SIGUSR2) == 0) {
        struct timespec step = {0, 2000000};
        for (int i = 0; i < 2500 && !gone(pid); i++) nanosleep(&step, NULL);
        if (gone(pid)) return 0;
    }
    return real(pid, sig);
}
