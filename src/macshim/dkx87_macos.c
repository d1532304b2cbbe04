/* macOS only: the system calls behind the seam and the load-time constructor.
 * Built for x86_64 (the process runs under Rosetta), linked to libSystem only. */
#include <crt_externs.h>
#include <dlfcn.h>
#include <errno.h>
#include <libkern/OSCacheControl.h>
#include <mach/mach.h>
#include <servers/bootstrap.h>
#include <string.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include "dkx87.h"

/* The request as the kernel expects it; the seam hands over the same bytes. */
typedef struct {
    /* Header, body with the descriptor count, then the two port descriptors, in the order
       dkx87_build_request writes them. */
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t task;
    mach_msg_port_descriptor_t thread;
} request_msg;
/* Ties the kernel's layout to the 52 bytes built by hand, so a mismatch fails the build instead of
   sending a garbled message. */
_Static_assert(sizeof(request_msg) == DKX87_REQUEST_SIZE, "handshake request layout");

/* The header member gives mach_msg its pointer, the uint64_t aligns the storage, and bytes lets
   the received message be copied out. */
typedef union {
    mach_msg_header_t header;
    uint64_t align;
    uint8_t bytes[DKX87_REPLY_BUFFER];
} reply_buffer;

static void mac_args(void* ctx, int* argc, char*** argv) {
    (void)ctx;
    *argc = *_NSGetArgc();
    *argv = *_NSGetArgv();
}

/* Reads the sysctl into a local so that *value is written only when the query succeeds; failure
   gives -1. */
static int mac_proc_translated(void* ctx, int* value) {
    (void)ctx;
    int v = 0;
    size_t size = sizeof v;
    if (sysctlbyname("sysctl.proc_translated", &v, &size, NULL, 0) != 0) return -1;
    *value = v;
    return 0;
}

/* dladdr on a function of this library names the library's own file, not the main executable. */
static const char* mac_own_image(void* ctx) {
    (void)ctx;
    Dl_info info;
    if (!dladdr((const void*)&mac_own_image, &info)) return NULL;
    return info.dli_fname;
}

/* A monotonic clock, so a change of the wall clock cannot stretch or cut short the probe deadline. */
static int64_t mac_now_seconds(void* ctx) {
    (void)ctx;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec;
}

static uint32_t mac_task_self(void* ctx) {
    (void)ctx;
    return mach_task_self();
}

static uint32_t mac_thread_self(void* ctx) {
    (void)ctx;
    return mach_thread_self();
}

static int mac_bootstrap_port(void* ctx, uint32_t* port) {
    (void)ctx;
    mach_port_t bp = MACH_PORT_NULL;
    kern_return_t kr = task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bp);
    *port = bp;
    return kr;
}

static int mac_bootstrap_look_up(void* ctx, uint32_t bootstrap, const char* name, uint32_t* port) {
    (void)ctx;
    mach_port_t service = MACH_PORT_NULL;
    kern_return_t kr = bootstrap_look_up(bootstrap, name, &service);
    *port = service;
    return kr;
}

static int mac_allocate_receive(void* ctx, uint32_t* port) {
    (void)ctx;
    mach_port_t name = MACH_PORT_NULL;
    kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name);
    *port = name;
    return kr;
}

/* Refuses any size other than the 52-byte request, and copies the bytes into a typed, aligned
   struct before handing its header to mach_msg. */
static int mac_send(void* ctx, const uint8_t* msg, uint32_t size) {
    (void)ctx;
    request_msg m;
    if (size != sizeof m) return KERN_INVALID_ARGUMENT;
    memcpy(&m, msg, sizeof m);
    return mach_msg(&m.header, MACH_SEND_MSG, size, 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE,
                    MACH_PORT_NULL);
}

/* Clamps the size to the 128-byte local buffer. The buffer is zeroed and copied out even when
   mach_msg fails or times out, so the caller always gets defined bytes. */
static int mac_receive(void* ctx, uint32_t port, uint8_t* buf, uint32_t size, uint32_t timeout_ms) {
    (void)ctx;
    reply_buffer r;
    if (size > sizeof r) size = sizeof r;
    memset(&r, 0, sizeof r);
    kern_return_t kr = mach_msg(&r.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, size, port,
                                timeout_ms, MACH_PORT_NULL);
    memcpy(buf, r.bytes, size);
    return kr;
}

static void mac_icache_invalidate(void* ctx, uint64_t start, uint64_t length) {
    (void)ctx;
    sys_icache_invalidate((void*)(uintptr_t)start, (size_t)length);
}

/* Loops over partial writes and retries on EINTR; any other error, or a write of zero bytes, drops
   the rest of the text. */
static void mac_err(void* ctx, const char* text) {
    (void)ctx;
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

/* The system-backed seam: ctx is NULL, and every function here ignores it. */
static const struct dkx87_sys kSystem = {
    .ctx = NULL,
    .args = mac_args,
    .proc_translated = mac_proc_translated,
    .own_image = mac_own_image,
    .now_seconds = mac_now_seconds,
    .task_self = mac_task_self,
    .thread_self = mac_thread_self,
    .bootstrap_port = mac_bootstrap_port,
    .bootstrap_look_up = mac_bootstrap_look_up,
    .allocate_receive = mac_allocate_receive,
    .send = mac_send,
    .receive = mac_receive,
    .icache_invalidate = mac_icache_invalidate,
    .err = mac_err,
};

/* Runs before the game's own code, on the loading thread. */
__attribute__((constructor)) static void x87_coop_handshake(void) {
    /* Runs the whole handshake with the system-backed seam before anything else in the process
       uses it. */
    dkx87_handshake(&kSystem);
}
