/* dkx87: hands the game process to the outside x87 sidecar under Rosetta,
 * or lets it run unaccelerated. Private to the library; the tests include it.
 *
 * Written in C so that the dylib links nothing but the system library. */
#ifndef DKX87_H
#define DKX87_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The platform seam: every Mach and loader call the shim makes. The macOS
 * build fills it from the system (dkx87_macos.c); the tests fill it with a
 * fake kernel and an in-process sidecar. Port names and kern_return_t values
 * are 32-bit, as on macOS. */
struct dkx87_sys {
    void* ctx;
    /* The process's arguments. */
    void (*args)(void* ctx, int* argc, char*** argv);
    /* sysctlbyname("sysctl.proc_translated"): 0 with *value set, or -1. */
    int (*proc_translated)(void* ctx, int* value);
    /* File name of the image this library was loaded from, or NULL. */
    const char* (*own_image)(void* ctx);
    /* A monotonic clock in whole seconds (the probe deadline). */
    int64_t (*now_seconds)(void* ctx);
    uint32_t (*task_self)(void* ctx);
    uint32_t (*thread_self)(void* ctx);
    /* task_get_special_port(task, TASK_BOOTSTRAP_PORT). */
    int (*bootstrap_port)(void* ctx, uint32_t* port);
    int (*bootstrap_look_up)(void* ctx, uint32_t bootstrap, const char* name, uint32_t* port);
    /* mach_port_allocate(task, MACH_PORT_RIGHT_RECEIVE). */
    int (*allocate_receive)(void* ctx, uint32_t* port);
    /* mach_msg send only, no time-out; msg holds the little-endian layout. */
    int (*send)(void* ctx, const uint8_t* msg, uint32_t size);
    /* mach_msg receive on port into buf (size bytes) within timeout_ms. */
    int (*receive)(void* ctx, uint32_t port, uint8_t* buf, uint32_t size, uint32_t timeout_ms);
    void (*icache_invalidate)(void* ctx, uint64_t start, uint64_t length);
    /* Writes a message to standard error. */
    void (*err)(void* ctx, const char* text);
};

/* The handshake messages. */
enum {
    DKX87_REQUEST_SIZE = 52,
    DKX87_REPLY_SIZE = 56,
    DKX87_REPLY_BUFFER = 128,
    DKX87_REPLY_TIMEOUT_MS = 30000,
};
#define DKX87_REQUEST_ID 0x78383721u
#define DKX87_REPLY_ID 0x78383722u
#define DKX87_SEND_ONCE_NOTIFICATION_ID 0x47u

struct dkx87_reply {
    uint64_t start[2];
    uint64_t length[2];
};

void dkx87_build_request(uint8_t out[DKX87_REQUEST_SIZE], uint32_t service, uint32_t reply_port,
                         uint32_t task, uint32_t thread);
/* Message id and size field of a received buffer. */
uint32_t dkx87_msg_id(const uint8_t* buf);
uint32_t dkx87_msg_size(const uint8_t* buf);
/* 1 when a successful receive holds the sidecar's reply, with its ranges. */
int dkx87_parse_reply(int kr, const uint8_t buf[DKX87_REPLY_BUFFER], struct dkx87_reply* out);

/* The probe of the sidecar ("--probe"). */
enum dkx87_probe_result {
    DKX87_PROBE_SUPPORTED,
    DKX87_PROBE_REFUSED,   /* line holds the sidecar's reason, maybe empty */
    DKX87_PROBE_TIMED_OUT, /* killed after the deadline */
    DKX87_PROBE_NO_START,  /* spawn failed; error holds the errno value */
    DKX87_PROBE_NO_PIPE,
};
struct dkx87_probe {
    enum dkx87_probe_result result;
    int error;
    char text[4096]; /* the output's tail; line points into it */
    const char* line;
};
void dkx87_run_probe(const struct dkx87_sys* sys, const char* sidecar, struct dkx87_probe* out);
/* Strips trailing CR/LF from text in place and returns its last line. */
const char* dkx87_last_line(char* text);

/* The load-time work: the constructor calls this with the platform seam. */
void dkx87_handshake(const struct dkx87_sys* sys);
void dkx87_first_stage(const struct dkx87_sys* sys);
void dkx87_second_stage(const struct dkx87_sys* sys, const char* service);

/* The sidecar's path (a process-wide buffer) or NULL. */
const char* dk_sidecar_path(const struct dkx87_sys* sys);
/* Appends one trace line to the file named by DK_X87_DEBUG. */
void dk_dbg(const struct dkx87_sys* sys, const char* event);

#ifdef __cplusplus
}
#endif

#endif
