/* The optional trace file: one line per event, appended with a single write so
 * that the game process and the sidecar it becomes do not interleave lines. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dkx87.h"

static void append(char* buf, size_t cap, size_t* len, const char* fmt, ...) {
    if (*len >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, cap - *len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    *len += (size_t)n < cap - *len ? (size_t)n : cap - *len - 1;
}

/* The path comes from the environment: never follow a link planted at it, never
 * block on a FIFO or write into a device, and keep the file private, since it
 * holds the command line. */
static int open_trace(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void dk_dbg(const struct dkx87_sys* sys, const char* event) {
    const char* path = getenv("DK_X87_DEBUG");
    if (!path || !*path) return;
    int fd = open_trace(path);
    if (fd < 0) return;

    const char* coop = getenv("X87_SIDECAR_BOOTSTRAP");
    char line[4096];
    size_t len = 0;
    append(line, sizeof line, &len, "%d %s noexec=%s coop=%s stage=%s argv:", (int)getpid(), event,
           getenv("WINELOADERNOEXEC") ? "1" : "-", coop ? coop : "-",
           getenv("DK_X87_STAGE") ? "1" : "-");
    int argc = 0;
    char** argv = NULL;
    sys->args(sys->ctx, &argc, &argv);
    for (int i = 0; i < argc && i < 5 && argv[i]; ++i)
        append(line, sizeof line, &len, " [%s]", argv[i]);
    line[len++] = '\n'; /* a cut line still ends with its line feed */
    ssize_t ignored = write(fd, line, len);
    (void)ignored;
    close(fd);
}
