// Reads /proc/<pid>/<name> into buf (nul-terminated); the length read, or -1.
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

static inline long readProcFile(pid_t pid, const char* name, char* buf, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return (long)n;
}

// The state letter and parent of a process from its stat line, or 0 when it is gone.
static inline char procState(pid_t pid, pid_t* parent) {
    char buf[512];
    if (readProcFile(pid, "stat", buf, sizeof buf) < 0) return 0;
    char* close = strrchr(buf, ')');
    int ppid = 0;
    if (!close || sscanf(close + 2, "%*c %d", &ppid) != 1) return 0;
    if (parent) *parent = ppid;
    return close[2];
}
