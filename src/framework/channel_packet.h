// Packets on the direct channel between a web process and the UI process: a
// SOCK_SEQPACKET socket pair that the UI process hands to the web process over the
// view's own message path, so it reaches only that view's web process. A call and its
// answer cross it with two wake-ups instead of the eight of the view's message path.
//
// A packet is a header (the call's id, 8 bytes little-endian, a kind byte, and padding
// that keeps what follows 8-byte aligned, as GVariant needs) and a
// serialised GVariant, which travels inside the packet or, when longer, in a sealed
// text file passed as the packet's last file descriptor. Further descriptors are the
// sealed texts that the GVariant's handles index.
#ifndef VELMORA_CHANNEL_PACKET_H
#define VELMORA_CHANNEL_PACKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_PACKET_HEADER 16
// Well under the socket's send buffer, so that one packet always fits in it.
#define VELMORA_PACKET_MAX ((size_t)64 * 1024)
#define VELMORA_PACKET_MAX_FDS 64

enum { VELMORA_PACKET_INLINE = 0, VELMORA_PACKET_IN_FILE = 1 };

enum {
  VELMORA_PACKET_SENT = 1,
  VELMORA_PACKET_WOULD_BLOCK = 0,
  VELMORA_PACKET_FAILED = -1,  // the peer is gone or the socket broke
};

// Sends one packet without blocking; `fds` stay the caller's.
int velmora_packet_send(int sock, const void* data, size_t size, const int* fds, int n_fds);

// Receives one packet into `buf` (`cap` bytes) without blocking. Returns its size;
// VELMORA_PACKET_WOULD_BLOCK - 2 (-2) when none is waiting, -1 when the peer is gone
// or the socket broke, -3 for a packet that was cut short (longer than `cap`, or more
// descriptors than fit): that packet is dropped and its descriptors closed. The
// descriptors of a packet received land in `fds` (at most VELMORA_PACKET_MAX_FDS,
// close-on-exec) and belong to the caller.
#define VELMORA_PACKET_NONE (-2)
#define VELMORA_PACKET_CLOSED (-1)
#define VELMORA_PACKET_CUT (-3)
ssize_t velmora_packet_receive(int sock, void* buf, size_t cap, int* fds, int* n_fds);

void velmora_packet_header(uint8_t* out, uint64_t id, uint8_t kind);
void velmora_packet_read_header(const uint8_t* in, uint64_t* id, uint8_t* kind);

#ifdef __cplusplus
}
#endif

#endif
