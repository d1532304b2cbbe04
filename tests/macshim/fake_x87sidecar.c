/* Stands for the outside x87 sidecar. "--probe" answers as FAKE_SIDECAR_MODE
 * says; "--cooperative" records its arguments and environment. Both append to
 * the file named by FAKE_SIDECAR_OUT so that the tests can see what ran. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(const char* fmt, ...) {
    const char* out = getenv("FAKE_SIDECAR_OUT");
    if (!out) return;
    FILE* f = fopen(out, "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

/* Tells the test that the answer is out: its clock may start running now. */
static void hang(void) {
    record("ready\n");
    alarm(120); /* an orphan never outlives a broken test by long */
    for (;;) pause();
}

static int probe(const char* self, const char* mode) {
    record("probe %s %ld\n", self, (long)getpid());
    if (strcmp(mode, "supported") == 0) {
        printf("x87sidecar self-test\nsupported rosetta=2\n");
    } else if (strcmp(mode, "crlf") == 0) {
        printf("checking\nsupported\r\n\r\n");
    } else if (strcmp(mode, "big") == 0) {
        for (int i = 0; i < 100; ++i) printf("%080d\n", i); /* 8 KB of noise */
        printf("supported\n");
    } else if (strcmp(mode, "big-refused") == 0) {
        printf("supported\n");
        for (int i = 0; i < 100; ++i) printf("%080d\n", i);
    } else if (strcmp(mode, "refused") == 0) {
        printf("supported\nRosetta 1.0 lacks the x87 hook\n");
    } else if (strcmp(mode, "late-word") == 0) {
        printf("not supported on this machine\n");
    } else if (strcmp(mode, "hang") == 0) {
        printf("supported\n");
        fflush(stdout);
        hang();
    } else if (strcmp(mode, "close-hang") == 0) {
        printf("supported\n");
        fflush(stdout);
        fclose(stdout);
        hang();
    } else if (strcmp(mode, "unexec") == 0) {
        /* The probe passes but the exec that follows cannot. */
        chmod(self, 0644);
        printf("supported\n");
    }
    /* "empty": no output at all. */
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = getenv("FAKE_SIDECAR_MODE");
    if (argc >= 2 && strcmp(argv[1], "--probe") == 0) return probe(argv[0], mode ? mode : "");
    if (argc >= 2 && strcmp(argv[1], "--cooperative") == 0) {
        for (int i = 0; i < argc; ++i) record("arg %s\n", argv[i]);
        const char* stage = getenv("DK_X87_STAGE");
        const char* noexec = getenv("WINELOADERNOEXEC");
        record("DK_X87_STAGE=%s\n", stage ? stage : "(unset)");
        record("WINELOADERNOEXEC=%s\n", noexec ? noexec : "(unset)");
        return 0;
    }
    return 2;
}
