// Preloaded into a process to stand in for a file system that has no locks: every flock answers ENOLCK.
#include <errno.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
