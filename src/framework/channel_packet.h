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

// The bytes of one call from a web process, counted as its packet would carry it: the
// header, the serialised message and every file, on either path. Room for the longest
// payload the store keeps (8 MiB) even as JSON with every byte escaped (6 bytes each),
// and not much more: the UI process's memory for one call stays bounded by it. The
// extension refuses a longer call before it leaves the web process, with this text; the
// UI process refuses one unread.
#define VELMORA_CALL_MAX ((size_t)64 << 20)
#define VELMORA_CALL_TOO_LONG "\"IPC call too large: a call carries at most 64 MiB\""

enum { VELMORA_PACKET_INLINE = 0, VELMORA_PACKET_IN_FILE = 1 };

enum {
  VELMORA_PACKET_SENT = 1,
  VELMORA_PACKET_WOULD_BLOCK = 0,  // the socket is full: wait until it is writable
  VELMORA_PACKET_FAILED = -1,      // the peer is gone or the socket broke
  // The kernel has no room for it just now (memory, or too many descriptors in flight):
  // try again a little later.
  VELMORA_PACKET_NO_ROOM = 2,
};

// Sends one packet without blocking; `fds` stay the caller's.
int velmora_packet_send(int sock, const void* data, size_t size, const int* fds, int n_fds);

// Receives one packet into `buf` (`cap` bytes) without blocking. Returns the count of
// its bytes in `buf`; VELMORA_PACKET_NONE when none is waiting, VELMORA_PACKET_CLOSED
// when the peer is gone or the socket broke. The descriptors of a packet received land
// in `fds` (at most VELMORA_PACKET_MAX_FDS, close-on-exec) and belong to the caller.
// A packet that was cut short (longer than `cap`, or more descriptors than fit) sets
// `*cut`: its descriptors are closed, and `buf` holds its first bytes, so that its
// header can still be read.
#define VELMORA_PACKET_NONE (-2)
#define VELMORA_PACKET_CLOSED (-1)
ssize_t velmora_packet_receive(int sock, void* buf, size_t cap, int* fds, int* n_fds, int* cut);

void velmora_packet_header(uint8_t* out, uint64_t id, uint8_t kind);
void velmora_packet_read_header(const uint8_t* in, uint64_t* id, uint8_t* kind);

#ifdef __cplusplus
}
#endif

#endif
