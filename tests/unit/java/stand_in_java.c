// Stands in for a JVM as a game start meets it: it finds its home through the path of its own executable
// (/proc/self/exe, as the JVM does after exec) and reads its files from there. `-XshowSettings:properties -version`
// answers as an inspection expects; any other start says "ready" on stdout, then reads <home>/lib/modules again and
// again until stdin ends, and exits 0 only when every read found the whole file.
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int read_modules(void) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    char* slash = strrchr(exe, '/'); // <home>/bin/java
    if (slash == NULL)
        return 0;
    *slash = '\0';
    slash = strrchr(exe, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/lib/modules", exe);
    FILE* modules = fopen(path, "rb");
    if (modules == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        return 0;
    }
    char buffer[4096];
    size_t total = 0;
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, modules)) > 0)
        total += got;
    fclose(modules);
    return total > 0;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-XshowSettings:properties") == 0) {
            fputs("Property settings:\n    java.vendor = Stand-in\n    java.version = 17.0.9\n"
                  "    os.arch = amd64\n    sun.arch.data.model = 64\n\nopenjdk version \"17.0.9\"\n",
                  stderr);
            return 0;
        }
    int whole = read_modules();
    puts("ready");
    fflush(stdout);
    for (;;) {
        struct pollfd in = {0, POLLIN, 0};
        const int ended = poll(&in, 1, 0) == 1;
        whole = read_modules() && whole;
        if (ended) {
            char byte;
            if (read(0, &byte, 1) <= 0)
                break;
        }
    }
    return whole ? 0 : 1;
}
