/* Byte layout of the two handshake messages. Fields are little-endian and
 * written byte by byte so the layout does not depend on the build host. */
#include <string.h>

#include "dkx87.h"

/* Header bits: complex message, remote copy-send (19), local make-send-once (21). */
#define REQUEST_BITS 0x80001513u
/* Port descriptor word: disposition copy-send (19) in bits 16-23, type 0. */
#define PORT_DESCRIPTOR_COPY_SEND 0x00130000u

static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t get64(const uint8_t* p) {
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

void dkx87_build_request(uint8_t out[DKX87_REQUEST_SIZE], uint32_t service, uint32_t reply_port,
                         uint32_t task, uint32_t thread) {
    memset(out, 0, DKX87_REQUEST_SIZE);
    put32(out + 0, REQUEST_BITS);
    put32(out + 4, DKX87_REQUEST_SIZE);
    put32(out + 8, service);
    put32(out + 12, reply_port);
    put32(out + 16, 0); /* voucher */
    put32(out + 20, DKX87_REQUEST_ID);
    put32(out + 24, 2); /* descriptor count */
    put32(out + 28, task);
    put32(out + 36, PORT_DESCRIPTOR_COPY_SEND);
    put32(out + 40, thread);
    put32(out + 48, PORT_DESCRIPTOR_COPY_SEND);
}

uint32_t dkx87_msg_id(const uint8_t* buf) {
    return get32(buf + 20);
}

uint32_t dkx87_msg_size(const uint8_t* buf) {
    return get32(buf + 4);
}

int dkx87_parse_reply(int kr, const uint8_t buf[DKX87_REPLY_BUFFER], struct dkx87_reply* out) {
    if (kr != 0 || dkx87_msg_id(buf) != DKX87_REPLY_ID || dkx87_msg_size(buf) != DKX87_REPLY_SIZE)
        return 0;
    out->start[0] = get64(buf + 24);
    out->start[1] = get64(buf + 32);
    out->length[0] = get64(buf + 40);
    out->length[1] = get64(buf + 48);
    return 1;
}
