/*
 * Moves one packet at a time across a non-blocking socket, with its descriptors as SCM_RIGHTS
 * ancillary data, and writes and reads the 16-byte header. Sending maps errno to four results, so
 * the caller waits for the socket, retries later or ends the channel. Receiving keeps at most
 * VELMORA_PACKET_MAX_FDS descriptors and closes the rest; a truncated packet loses all its
 * descriptors and is flagged as cut.
 */
#define _GNU_SOURCE
#include "framework/channel_packet.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Room for the most descriptors a packet carries, aligned as a cmsghdr.
typedef union {
  char buf[CMSG_SPACE(sizeof(int) * VELMORA_PACKET_MAX_FDS)];
  struct cmsghdr align;
} Control;

static struct msghdr message_of(struct iovec* iov) {
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  return msg;
}

int velmora_packet_send(int sock, const void* data, size_t size, const int* fds, int n_fds) {
  if (n_fds < 0 || n_fds > VELMORA_PACKET_MAX_FDS) return VELMORA_PACKET_FAILED;
  struct iovec iov = {(void*)data, size};
  struct msghdr msg = message_of(&iov);
  Control control;
  if (n_fds > 0) {
    msg.msg_control = control.buf;
    // Sized to the descriptors actually sent, so the peer gets exactly one SCM_RIGHTS block
    // holding just those.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)n_fds);
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n_fds);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * (size_t)n_fds);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE, and so FAILED, instead of a SIGPIPE that
    // would kill the process.
    ssize_t n = sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A packet socket sends a packet whole or not at all, so a short count is treated as a broken
    // socket.
    if (n >= 0) return (size_t)n == size ? VELMORA_PACKET_SENT : VELMORA_PACKET_FAILED;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return VELMORA_PACKET_WOULD_BLOCK;
    // Shortages like these pass on their own, so NO_ROOM lets the caller retry on a timer.
    return errno == ENOBUFS || errno == ENOMEM || errno == ETOOMANYREFS ? VELMORA_PACKET_NO_ROOM
                                                                        : VELMORA_PACKET_FAILED;
  }
}

ssize_t velmora_packet_receive(int sock, void* buf, size_t cap, int* fds, int* n_fds, int* cut) {
  *n_fds = 0;
  *cut = 0;
  struct iovec iov = {buf, cap};
  struct msghdr msg = message_of(&iov);
  Control control;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  ssize_t n;
  do {
    // Sets close-on-exec on each received descriptor as it arrives, with no window before a later
    // fcntl.
    n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? VELMORA_PACKET_NONE : VELMORA_PACKET_CLOSED;
  for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
      if (*n_fds < VELMORA_PACKET_MAX_FDS)
        fds[(*n_fds)++] = fd;
      else
        close(fd);
    }
  }
  // Zero bytes with descriptors is still a packet; deliver closes them because it has no header.
  if (n == 0 && *n_fds == 0) return VELMORA_PACKET_CLOSED;
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    for (int i = 0; i < *n_fds; ++i) close(fds[i]);
    *n_fds = 0;
    *cut = 1;
    if ((size_t)n > cap) n = (ssize_t)cap;
  }
  return n;
}

void velmora_packet_header(uint8_t* out, uint64_t id, uint8_t kind) {
  // Little-endian: for id 0x0102, out[0] is 0x02, out[1] is 0x01 and out[2..7] are 0.
  for (int i = 0; i < 8; ++i) out[i] = (uint8_t)(id >> (8 * i));
  out[8] = kind;
  // Zeroes bytes 9 to 15 so the payload starts at offset 16, which is 8-aligned.
  memset(out + 9, 0, VELMORA_PACKET_HEADER - 9);
}

void velmora_packet_read_header(const uint8_t* in, uint64_t* id, uint8_t* kind) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= (uint64_t)in[i] << (8 * i);
  *id = v;
  *kind = in[8];
}
