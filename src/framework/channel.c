#include "framework/channel.h"

#include <glib-unix.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/channel_packet.h"
#include "framework/sealed_text.h"

// A serialised message in a sealed file may be this long at most.
#define MAX_MESSAGE_IN_FILE ((gsize)1 << 30)

typedef struct {
  guint8* bytes;
  gsize size;
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds;
  gsize weight;  // bytes held, files included
} Waiting;

struct VelmoraChannel {
  int fd;
  GVariantType* incoming;
  gsize max_waiting;
  gsize waiting_bytes;
  GQueue waiting;
  guint in_watch;
  guint out_watch;
  gboolean closed;
  VelmoraChannelReceive on_receive;
  VelmoraChannelClosed on_closed;
  gpointer user_data;
  guint8 buffer[VELMORA_PACKET_MAX];
};

static void waiting_free(Waiting* w) {
  for (int i = 0; i < w->n_fds; ++i) close(w->fds[i]);
  g_free(w->bytes);
  g_free(w);
}

static void channel_release(gpointer data) {
  VelmoraChannel* channel = data;
  g_variant_type_free(channel->incoming);
}

static void end(VelmoraChannel* channel, gboolean tell) {
  if (channel->closed) return;
  channel->closed = TRUE;
  if (channel->in_watch) g_source_remove(channel->in_watch);
  if (channel->out_watch) g_source_remove(channel->out_watch);
  channel->in_watch = channel->out_watch = 0;
  g_queue_clear_full(&channel->waiting, (GDestroyNotify)waiting_free);
  close(channel->fd);
  channel->fd = -1;
  if (tell && channel->on_closed) channel->on_closed(channel->user_data);
}

typedef struct {
  const void* data;
  size_t size;
} Mapping;

static void mapping_free(gpointer data) {
  Mapping* m = data;
  velmora_sealed_text_unmap(m->data, m->size);
  g_free(m);
}

GBytes* velmora_sealed_text_bytes(int fd, gsize max_size, const char** error) {
  Mapping* m = g_new0(Mapping, 1);
  m->data = velmora_sealed_text_map(fd, max_size, &m->size, error);
  if (!m->data) {
    g_free(m);
    return NULL;
  }
  return g_bytes_new_with_free_func(m->data, m->size, mapping_free, m);
}

// One received packet: FALSE when it is not one of ours.
static gboolean deliver(VelmoraChannel* channel, gssize n, int* fds, int n_fds) {
  if (n < VELMORA_PACKET_HEADER) return FALSE;
  guint64 id = 0;
  guint8 kind = 0;
  velmora_packet_read_header(channel->buffer, &id, &kind);
  GBytes* bytes = NULL;
  if (kind == VELMORA_PACKET_INLINE) {
    bytes = g_bytes_new(channel->buffer + VELMORA_PACKET_HEADER, (gsize)n - VELMORA_PACKET_HEADER);
  } else if (kind == VELMORA_PACKET_IN_FILE && n == VELMORA_PACKET_HEADER && n_fds > 0) {
    const char* error = NULL;
    bytes = velmora_sealed_text_bytes(fds[n_fds - 1], MAX_MESSAGE_IN_FILE, &error);
    close(fds[--n_fds]);
    if (!bytes) return FALSE;
  } else {
    return FALSE;
  }
  GVariant* message = g_variant_ref_sink(g_variant_new_from_bytes(channel->incoming, bytes, FALSE));
  g_bytes_unref(bytes);
  GUnixFDList* files = g_unix_fd_list_new_from_array(fds, n_fds);  // takes them
  channel->on_receive(id, message, files, channel->user_data);
  return TRUE;
}

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  VelmoraChannel* channel = g_rc_box_acquire((VelmoraChannel*)data);
  // A bounded batch per wake-up, so that a flooding peer cannot starve the loop.
  for (int i = 0; i < 64 && !channel->closed; ++i) {
    int fds[VELMORA_PACKET_MAX_FDS];
    int n_fds = 0;
    gssize n = velmora_packet_receive(channel->fd, channel->buffer, sizeof channel->buffer, fds, &n_fds);
    if (n == VELMORA_PACKET_NONE) {
      if (condition & (G_IO_HUP | G_IO_ERR)) end(channel, TRUE);
      break;
    }
    if (n < 0 || !deliver(channel, n, fds, n_fds)) {
      if (n >= 0) {
        for (int k = 0; k < n_fds; ++k) close(fds[k]);
      }
      end(channel, TRUE);
    }
  }
  gboolean keep = !channel->closed;
  if (!keep) channel->in_watch = 0;
  g_rc_box_release_full(channel, channel_release);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static gboolean flush(VelmoraChannel* channel) {
  while (!g_queue_is_empty(&channel->waiting)) {
    Waiting* w = g_queue_peek_head(&channel->waiting);
    int sent = velmora_packet_send(channel->fd, w->bytes, w->size, w->fds, w->n_fds);
    if (sent == VELMORA_PACKET_WOULD_BLOCK) return TRUE;
    if (sent == VELMORA_PACKET_FAILED) return FALSE;
    channel->waiting_bytes -= w->weight;
    waiting_free(g_queue_pop_head(&channel->waiting));
  }
  return TRUE;
}

static gboolean on_writable(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  (void)condition;
  VelmoraChannel* channel = g_rc_box_acquire((VelmoraChannel*)data);
  if (!flush(channel)) {
    channel->out_watch = 0;  // removed by returning
    end(channel, TRUE);
  }
  gboolean keep = !channel->closed && !g_queue_is_empty(&channel->waiting);
  if (!keep) channel->out_watch = 0;
  g_rc_box_release_full(channel, channel_release);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

VelmoraChannel* velmora_channel_new(int fd, const GVariantType* incoming, gsize max_waiting,
                                    VelmoraChannelReceive on_receive, VelmoraChannelClosed on_closed,
                                    gpointer user_data) {
  VelmoraChannel* channel = g_rc_box_new0(VelmoraChannel);
  channel->fd = fd;
  channel->incoming = g_variant_type_copy(incoming);
  channel->max_waiting = max_waiting;
  g_queue_init(&channel->waiting);
  channel->on_receive = on_receive;
  channel->on_closed = on_closed;
  channel->user_data = user_data;
  channel->in_watch = g_unix_fd_add(fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_readable, channel);
  return channel;
}

gboolean velmora_channel_is_open(const VelmoraChannel* channel) { return !channel->closed; }

gboolean velmora_channel_send(VelmoraChannel* channel, guint64 id, GVariant* message, GUnixFDList* files) {
  g_variant_ref_sink(message);
  if (channel->closed) {
    g_variant_unref(message);
    return FALSE;
  }
  Waiting* w = g_new0(Waiting, 1);
  gint n_files = files ? g_unix_fd_list_get_length(files) : 0;
  gsize size = g_variant_get_size(message);
  gboolean ok = n_files < VELMORA_PACKET_MAX_FDS;
  for (gint i = 0; ok && i < n_files; ++i) {
    w->fds[i] = g_unix_fd_list_get(files, i, NULL);
    ok = w->fds[i] >= 0;
    if (ok) w->n_fds = i + 1;
  }
  if (ok && VELMORA_PACKET_HEADER + size <= VELMORA_PACKET_MAX) {
    w->size = VELMORA_PACKET_HEADER + size;
    w->bytes = g_malloc(w->size);
    velmora_packet_header(w->bytes, id, VELMORA_PACKET_INLINE);
    g_variant_store(message, w->bytes + VELMORA_PACKET_HEADER);
  } else if (ok) {
    int file = velmora_sealed_text_new(g_variant_get_data(message), size);
    ok = file >= 0;
    if (ok) w->fds[w->n_fds++] = file;
    w->size = VELMORA_PACKET_HEADER;
    w->bytes = g_malloc(w->size);
    velmora_packet_header(w->bytes, id, VELMORA_PACKET_IN_FILE);
  }
  g_variant_unref(message);
  if (!ok) {
    waiting_free(w);
    end(channel, TRUE);
    return FALSE;
  }
  w->weight = w->size;
  for (int i = 0; i < w->n_fds; ++i) {
    struct stat st;
    if (fstat(w->fds[i], &st) == 0 && st.st_size > 0) w->weight += (gsize)st.st_size;
  }
  g_queue_push_tail(&channel->waiting, w);
  channel->waiting_bytes += w->weight;
  if (!flush(channel) || channel->waiting_bytes > channel->max_waiting) {
    end(channel, TRUE);
    return FALSE;
  }
  if (!g_queue_is_empty(&channel->waiting) && !channel->out_watch)
    channel->out_watch = g_unix_fd_add(channel->fd, G_IO_OUT, on_writable, channel);
  return TRUE;
}

void velmora_channel_free(VelmoraChannel* channel) {
  end(channel, FALSE);
  g_rc_box_release_full(channel, channel_release);
}
