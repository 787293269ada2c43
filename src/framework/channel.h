// One end of the direct channel between a web process and the UI process (see
// channel_packet.h): sends and receives whole GVariant messages with their sealed-text
// files, on the thread-default main context, never blocking. Packets that cannot be sent
// at once wait in order; a peer that stops reading, or sends what is not a packet of
// the expected type, ends the channel.
#ifndef VELMORA_CHANNEL_H
#define VELMORA_CHANNEL_H

#include <gio/gunixfdlist.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct VelmoraChannel VelmoraChannel;

// `message` and `files` are the receiver's to unref.
typedef void (*VelmoraChannelReceive)(guint64 id, GVariant* message, GUnixFDList* files, gpointer user_data);
// Called once when the channel ends (the peer went away, a malformed packet, a send
// that failed or too much waiting to be sent); nothing is received after it.
typedef void (*VelmoraChannelClosed)(gpointer user_data);

// Takes `fd`, a SOCK_SEQPACKET socket. `max_waiting`: the bytes (packets and files) that
// may wait to be sent before the channel ends.
VelmoraChannel* velmora_channel_new(int fd, const GVariantType* incoming, gsize max_waiting,
                                    VelmoraChannelReceive on_receive, VelmoraChannelClosed on_closed,
                                    gpointer user_data);
// FALSE when the channel has ended. `message` may be floating; `files` may be NULL.
gboolean velmora_channel_send(VelmoraChannel* channel, guint64 id, GVariant* message, GUnixFDList* files);
gboolean velmora_channel_is_open(const VelmoraChannel* channel);
// Ends the channel without calling on_closed, and drops the caller's reference.
void velmora_channel_free(VelmoraChannel* channel);

// The bytes of the sealed text `fd` (see sealed_text.h), mapped for as long as the
// GBytes lives; NULL with `*error` set when it is not one. Does not take `fd`.
GBytes* velmora_sealed_text_bytes(int fd, gsize max_size, const char** error);

G_END_DECLS

#endif
