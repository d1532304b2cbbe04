/* The load-time work of dkx87: the first stage probes the sidecar and re-executes
 * the process as the sidecar; the second stage, in the game process the sidecar
 * starts, hands over the task and thread ports. Any failure lets the game run
 * unaccelerated; nothing here ever stops the process. */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "dkx87.h"

/* Holds the path that dk_sidecar_path returns; being process-wide, a later successful call
   rewrites the text that an earlier caller may still point at. */
static char g_sidecar[1024];

static void say(const struct dkx87_sys* sys, const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    sys->err(sys->ctx, text);
}

/* Takes DK_X87_SIDECAR when it is set and not empty; otherwise it looks for x87sidecar in the
   folder of the image this library was loaded from. The result is NULL when the path would not fit
   in 1024 bytes with its terminator. */
const char* dk_sidecar_path(const struct dkx87_sys* sys) {
    const char* chosen = getenv("DK_X87_SIDECAR");
    if (chosen && *chosen) {
        /* Only a full path: a relative one would start whatever program sits
         * in the game's current folder. */
        if (chosen[0] != '/') {
            dk_dbg(sys, "sidecar-not-absolute");
            return NULL;
        }
        size_t n = strlen(chosen);
        /* n must leave room for the terminating NUL, so a path of exactly 1024 characters is
           refused. */
        if (n >= sizeof g_sidecar) return NULL;
        memcpy(g_sidecar, chosen, n + 1);
        return g_sidecar;
    }
    const char* image = sys->own_image(sys->ctx);
    if (!image || !*image) return NULL;
    size_t n = strlen(image);
    if (n >= sizeof g_sidecar) return NULL;
    memcpy(g_sidecar, image, n + 1);
    /* The folder part is kept up to and including the last slash; an image name with no slash
       gives no folder to look in. */
    char* slash = strrchr(g_sidecar, '/');
    if (!slash) return NULL;
    static const char kName[] = "x87sidecar";
    /* Checks that the folder prefix plus the name and its NUL fit: with the slash at offset 1000,
       1001 + 11 = 1012 bytes fits. */
    if ((size_t)(slash + 1 - g_sidecar) + sizeof kName > sizeof g_sidecar) return NULL;
    memcpy(slash + 1, kName, sizeof kName);
    /* Unlike a path taken from the variable, this derived one is returned only when the file
       exists and can be executed. */
    return access(g_sidecar, X_OK) == 0 ? g_sidecar : NULL;
}

/* Case-insensitive suffix test: "dkclient.EXE" matches because its last ten characters compare
   equal to "Client.exe", and anything shorter than ten characters never does. */
static int is_game_argument(const char* arg) {
    size_t n = strlen(arg);
    return n >= 10 && strcasecmp(arg + n - 10, "Client.exe") == 0;
}

void dkx87_first_stage(const struct dkx87_sys* sys) {
    const char* enabled = getenv("DK_X87");
    /* Any value starting with '0' turns the feature off; an unset variable or any other value
       leaves it on. */
    if (enabled && enabled[0] == '0') return;
    /* This marker is set below just before the re-execution, so a later load in the re-executed
       process stops here instead of starting the sidecar again. */
    if (getenv("DK_X87_STAGE")) return;

    int argc = 0;
    char** argv = NULL;
    sys->args(sys->ctx, &argc, &argv);
    if (argc < 2) return;
    int game = 0;
    /* Only argv[1] to argv[3] are looked at, and one matching argument is enough. */
    for (int i = 1; i <= 3 && i < argc; ++i) game |= argv[i] && is_game_argument(argv[i]);
    if (!game) return;

    int translated = 0;
    /* Goes on only when the query succeeds and reports the process as translated, that is, running
       under Rosetta. */
    if (sys->proc_translated(sys->ctx, &translated) != 0 || translated != 1) return;
    const char* sidecar = dk_sidecar_path(sys);
    if (!sidecar) return;

    struct dkx87_probe probe;
    dkx87_run_probe(sys, sidecar, &probe);
    /* Every outcome but SUPPORTED ends this stage. A missing pipe ends it silently, and the others
       print why the game runs unaccelerated. */
    switch (probe.result) {
        case DKX87_PROBE_NO_PIPE:
            return;
        case DKX87_PROBE_NO_START:
            say(sys, "dkx87: x87sidecar не запускается (%s), игра идёт без ускорения x87\n",
                strerror(probe.error));
            dk_dbg(sys, "probe-no-start");
            return;
        case DKX87_PROBE_TIMED_OUT:
            say(sys, "dkx87: x87sidecar %s, игра идёт без ускорения x87\n",
                "не ответил на проверку");
            dk_dbg(sys, "probe-timed-out");
            return;
        case DKX87_PROBE_REFUSED:
            if (*probe.line)
                say(sys,
                    "dkx87: x87sidecar не поддерживает эту Rosetta (%s), игра идёт без ускорения "
                    "x87\n",
                    probe.line);
            else
                say(sys, "dkx87: x87sidecar %s, игра идёт без ускорения x87\n", "не запустился");
            dk_dbg(sys, "probe-refused");
            return;
        case DKX87_PROBE_SUPPORTED:
            break;
    }

    /* Room for the sidecar path, "--cooperative", the argc original arguments and the NULL
       terminator that calloc's zeroing provides: for argc 2 that is 5 slots, with list[4] left
       NULL. */
    char** list = calloc((size_t)argc + 3, sizeof *list);
    if (!list) return;
    list[0] = (char*)sidecar;
    list[1] = (char*)"--cooperative";
    for (int i = 0; i < argc; ++i) list[2 + i] = argv[i];

    /* Both environment changes must be made before execv, because the new image inherits them. */
    setenv("DK_X87_STAGE", "1", 1);
    unsetenv("WINELOADERNOEXEC");
    dk_dbg(sys, "reexec");
    execv(sidecar, list);

    /* execv returns only on failure. errno is saved before setenv and say can change it, and
       WINELOADERNOEXEC is set again so that this process carries it as before. */
    int error = errno;
    setenv("WINELOADERNOEXEC", "1", 1);
    say(sys, "dkx87: execv %s: %s\n", sidecar, strerror(error));
    free(list);
}

/* The name ends in "." and the decimal id of the process meant to answer. The
 * digits are checked one by one: an overlong number must not wrap onto ours. */
static int names_this_process(const char* service) {
    /* strrchr takes the last dot, so "a.b.1234" yields the id 1234; a name with no dot, or nothing
       after the dot, is refused. */
    const char* dot = strrchr(service, '.');
    if (!dot || !dot[1]) return 0;
    long long id = 0;
    for (const char* p = dot + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        id = id * 10 + (*p - '0');
        /* Checked after each digit, so an id of eleven nines is refused at its tenth digit, before
           id can overflow. */
        if (id > INT_MAX) return 0;
    }
    return id == (long long)getpid();
}

void dkx87_second_stage(const struct dkx87_sys* sys, const char* service) {
    /* A service name meant for another process id is ignored, which leaves this process
       unaccelerated. */
    if (!names_this_process(service)) return;
    /* X87_LOGS only adds the "coop:" lines; the result messages below are printed either way. */
    int logs = getenv("X87_LOGS") != NULL;

    uint32_t bootstrap = 0;
    /* Failing to get the bootstrap port ends the stage silently. */
    if (sys->bootstrap_port(sys->ctx, &bootstrap) != 0) return;
    uint32_t sidecar = 0;
    int kr = sys->bootstrap_look_up(sys->ctx, bootstrap, service, &sidecar);
    if (kr != 0) {
        if (logs) say(sys, "coop: bootstrap_look_up(%s) failed 0x%x\n", service, (unsigned)kr);
        dk_dbg(sys, "coop-no-sidecar");
        return;
    }
    /* Without a reply port the sidecar would get the task but could never
     * tell us when the code is ready: do not hand anything over. */
    uint32_t reply_port = 0;
    kr = sys->allocate_receive(sys->ctx, &reply_port);
    if (kr != 0) {
        if (logs) say(sys, "coop: reply port allocation failed 0x%x\n", (unsigned)kr);
        dk_dbg(sys, "coop-no-reply-port");
        return;
    }

    uint8_t request[DKX87_REQUEST_SIZE];
    /* The request carries send rights to this task and thread plus the reply port, which
       dkx87_build_request marks make-send-once. */
    dkx87_build_request(request, sidecar, reply_port, sys->task_self(sys->ctx),
                        sys->thread_self(sys->ctx));
    kr = sys->send(sys->ctx, request, sizeof request);
    if (kr != 0) {
        if (logs) say(sys, "coop: handshake send failed 0x%x\n", (unsigned)kr);
        dk_dbg(sys, "coop-send-failed");
        return;
    }
    if (logs) say(sys, "coop: handed over task+thread ports; blocking for reply\n");

    uint8_t buf[DKX87_REPLY_BUFFER];
    memset(buf, 0, sizeof buf);
    /* Waits at most DKX87_REPLY_TIMEOUT_MS, which is 30 s. buf was zeroed so that fields read
       after a short or failed receive are defined. */
    kr = sys->receive(sys->ctx, reply_port, buf, sizeof buf, DKX87_REPLY_TIMEOUT_MS);
    struct dkx87_reply reply;
    /* The reply is accepted only when the receive succeeded and both the id and the size field
       match those of the reply. */
    if (dkx87_parse_reply(kr, buf, &reply)) {
        if (logs) say(sys, "coop: handshake reply received; continuing\n");
        say(sys, "dkx87: ускорение x87 включено (pid %d)\n", (int)getpid());
        /* The reply names two code ranges; each one with a nonzero length has its instruction
           cache invalidated before the game's code runs on. */
        for (int i = 0; i < 2; ++i)
            if (reply.length[i] != 0)
                sys->icache_invalidate(sys->ctx, reply.start[i], reply.length[i]);
        dk_dbg(sys, "coop-enabled");
        /* Removed on both outcomes, so a later load of the library in this process or a child does
           not try the handshake again with this name. */
        unsetenv("X87_SIDECAR_BOOTSTRAP");
        return;
    }

    uint32_t id = kr == 0 ? dkx87_msg_id(buf) : 0;
    if (logs) {
        /* The reply right is send-once, so when the sidecar drops it without replying, the kernel
           delivers a send-once notification with this id instead. */
        if (kr == 0 && id == DKX87_SEND_ONCE_NOTIFICATION_ID)
            say(sys, "coop: sidecar gone without a reply; continuing unhooked\n");
        else
            say(sys, "coop: no handshake reply (kr=0x%x id=0x%x); continuing unhooked\n",
                (unsigned)kr, (unsigned)id);
    }
    say(sys, "dkx87: x87sidecar не ответил, игра идёт без ускорения x87\n");
    dk_dbg(sys, "coop-unhooked");
    unsetenv("X87_SIDECAR_BOOTSTRAP");
}

/* Entry point: nothing happens unless WINELOADERNOEXEC is set. A non-empty X87_SIDECAR_BOOTSTRAP
   selects the second stage, and otherwise the first stage runs. */
void dkx87_handshake(const struct dkx87_sys* sys) {
    dk_dbg(sys, "ctor");
    if (!getenv("WINELOADERNOEXEC")) return;
    const char* service = getenv("X87_SIDECAR_BOOTSTRAP");
    if (service && *service)
        dkx87_second_stage(sys, service);
    else
        dkx87_first_stage(sys);
}
