// One end of the direct channel between a web process and the UI process (see
// channel_packet.h): sends and receives whole GVariant messages with their sealed-text
// files, on the thread-default main context, never blocking.
//
// What the peer sends is hostile until checked: every descriptor received is closed
// exactly once, and a packet that is not one of ours, or longer than allowed, is
// refused on its own (its id is read from its header) while the channel goes on.
//
// Packets that cannot be sent at once wait in order. Only the first of them holds
// descriptors; the others keep their files' bytes mapped and get new files when their
// turn comes, so a peer that stops reading costs memory, never descriptors. An end
// that answers what it receives (`max_owed`) stops reading while that many calls are
// owed an answer or wait to be sent, or while `max_waiting` bytes wait: the peer then
// waits, and the channel never ends for it.
#ifndef VELMORA_CHANNEL_H
#define VELMORA_CHANNEL_H

#include <gio/gunixfdlist.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct VelmoraChannel VelmoraChannel;

typedef enum {
  VELMORA_CHANNEL_ACCEPTED = 0,
  VELMORA_CHANNEL_MALFORMED,  // not a packet of ours, or its files cannot be read
  VELMORA_CHANNEL_TOO_LONG,   // more than `max_packet` bytes, files included
} VelmoraChannelRefusal;

// `message` and `files` are the receiver's to unref. A refused packet comes with
// `message` and `files` NULL and `refusal` saying why; it is owed an answer as well.
typedef void (*VelmoraChannelReceive)(guint64 id, GVariant* message, GUnixFDList* files, VelmoraChannelRefusal refusal,
                                      gpointer user_data);
// Called once when the channel ends (the peer went away or the socket broke); nothing
// is received after it.
typedef void (*VelmoraChannelClosed)(gpointer user_data);

typedef struct {
  // The bytes of one received packet, its files included.
  gsize max_packet;
  // 0: this end does not answer what it receives, and always reads.
  guint max_owed;
  gsize max_waiting;
} VelmoraChannelLimits;

// Takes `fd`, a SOCK_SEQPACKET socket.
VelmoraChannel* velmora_channel_new(int fd, const GVariantType* incoming, VelmoraChannelLimits limits,
                                    VelmoraChannelReceive on_receive, VelmoraChannelClosed on_closed,
                                    gpointer user_data);
// Sends, or queues, one message; `files` (sealed texts, may be NULL) stay the caller's.
// FALSE when it cannot go: the channel has ended, or there are more files than a packet
// carries. `message` may be floating.
gboolean velmora_channel_send(VelmoraChannel* channel, guint64 id, GVariant* message, GUnixFDList* files);
gboolean velmora_channel_is_open(const VelmoraChannel* channel);
// Ends the channel without calling on_closed, and drops the caller's reference.
void velmora_channel_free(VelmoraChannel* channel);

// The bytes of the sealed text `fd` (see sealed_text.h), mapped for as long as the
// GBytes lives; NULL with `*error` set when it is not one. Does not take `fd`.
GBytes* velmora_sealed_text_bytes(int fd, gsize max_size, const char** error);

G_END_DECLS

#endif
