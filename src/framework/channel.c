#include "framework/channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/channel_packet.h"
#include "framework/sealed_text.h"

// How long a waiting packet waits before the next try when its files cannot be made, or
// the kernel cannot take it, just now (no memory, no descriptor left).
#define RETRY_MS 50

// A file of a waiting packet: its descriptor while the packet is first in line, else its
// bytes, mapped.
typedef struct {
  int fd;
  GBytes* bytes;
} File;

typedef struct {
  guint8* bytes;  // the header, and the message when it travels inside the packet
  gsize size;
  GBytes* apart;  // the message when it travels in a file of its own (sent last)
  int apart_fd;
  File files[VELMORA_PACKET_MAX_FDS];
  int n_files;
  gsize weight;  // bytes held, files included
} Waiting;

struct VelmoraChannel {
  int fd;
  GVariantType* incoming;
  VelmoraChannelLimits limits;
  guint owed;  // packets received and not yet answered
  gsize waiting_bytes;
  GQueue waiting;
  guint in_watch;
  guint out_watch;
  guint retry;
  gboolean reading;  // inside on_readable, which decides about its own source
  gboolean closed;
  VelmoraChannelReceive on_receive;
  VelmoraChannelClosed on_closed;
  gpointer user_data;
  guint8 buffer[VELMORA_PACKET_MAX];
};

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
static gboolean on_retry(gpointer data);

static void waiting_free(Waiting* w) {
  for (int i = 0; i < w->n_files; ++i) {
    if (w->files[i].fd >= 0) close(w->files[i].fd);
    if (w->files[i].bytes) g_bytes_unref(w->files[i].bytes);
  }
  if (w->apart_fd >= 0) close(w->apart_fd);
  if (w->apart) g_bytes_unref(w->apart);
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
  if (channel->retry) g_source_remove(channel->retry);
  channel->in_watch = channel->out_watch = channel->retry = 0;
  g_queue_clear_full(&channel->waiting, (GDestroyNotify)waiting_free);
  channel->waiting_bytes = 0;
  close(channel->fd);
  channel->fd = -1;
  if (tell && channel->on_closed) channel->on_closed(channel->user_data);
}

// Reading stops at the limits and resumes only below half of them, so that a channel at
// its limit is not woken for every answer that leaves.
static gboolean may_read(const VelmoraChannel* channel) {
  if (channel->closed) return FALSE;
  const VelmoraChannelLimits* limits = &channel->limits;
  if (limits->max_owed == 0) return TRUE;
  const gsize owed = (gsize)channel->owed + channel->waiting.length;
  if (channel->in_watch) return owed < limits->max_owed && channel->waiting_bytes < limits->max_waiting;
  return owed <= limits->max_owed / 2 && channel->waiting_bytes <= limits->max_waiting / 2;
}

// Reading stops and resumes with the owed answers and the queue; writing waits for the
// socket while something waits, unless a retry is due.
static void update_watches(VelmoraChannel* channel) {
  if (channel->closed) return;
  if (!channel->reading) {
    gboolean want = may_read(channel);
    if (want && !channel->in_watch) {
      channel->in_watch = g_unix_fd_add(channel->fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_readable, channel);
    } else if (!want && channel->in_watch) {
      g_source_remove(channel->in_watch);
      channel->in_watch = 0;
    }
  }
  if (!g_queue_is_empty(&channel->waiting) && !channel->retry && !channel->out_watch)
    channel->out_watch = g_unix_fd_add(channel->fd, G_IO_OUT, on_writable, channel);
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

static void close_all(const int* fds, int n_fds) {
  for (int i = 0; i < n_fds; ++i) close(fds[i]);
}

// The packet's bytes with those of every file it carries; G_MAXSIZE past that.
static gsize packet_weight(gsize n, const int* fds, int n_fds) {
  gsize total = n;
  for (int i = 0; i < n_fds; ++i) {
    struct stat st;
    if (fstat(fds[i], &st) != 0 || st.st_size <= 0) continue;
    if ((unsigned long long)st.st_size > G_MAXSIZE - total) return G_MAXSIZE;
    total += (gsize)st.st_size;
  }
  return total;
}

// One received packet of `n` bytes. Every descriptor in `fds` is closed here or handed
// on with the message, exactly once, on every path.
static void deliver(VelmoraChannel* channel, gsize n, int cut, int* fds, int n_fds) {
  if (n < VELMORA_PACKET_HEADER) {
    // No id to answer: nobody waits for it.
    close_all(fds, n_fds);
    return;
  }
  guint64 id = 0;
  guint8 kind = 0;
  velmora_packet_read_header(channel->buffer, &id, &kind);
  VelmoraChannelRefusal refusal = cut ? VELMORA_CHANNEL_MALFORMED : VELMORA_CHANNEL_ACCEPTED;
  if (!refusal && packet_weight(n, fds, n_fds) > channel->limits.max_packet) refusal = VELMORA_CHANNEL_TOO_LONG;
  GBytes* bytes = NULL;
  if (refusal != VELMORA_CHANNEL_ACCEPTED) {
    // Refused unread.
  } else if (kind == VELMORA_PACKET_INLINE) {
    bytes = g_bytes_new(channel->buffer + VELMORA_PACKET_HEADER, n - VELMORA_PACKET_HEADER);
  } else if (kind == VELMORA_PACKET_IN_FILE && n == VELMORA_PACKET_HEADER && n_fds > 0) {
    const char* error = NULL;
    n_fds -= 1;
    bytes = velmora_sealed_text_bytes(fds[n_fds], channel->limits.max_packet, &error);
    close(fds[n_fds]);
    if (!bytes) refusal = VELMORA_CHANNEL_MALFORMED;
  } else {
    refusal = VELMORA_CHANNEL_MALFORMED;
  }
  if (channel->limits.max_owed) channel->owed += 1;
  if (refusal) {
    close_all(fds, n_fds);
    channel->on_receive(id, NULL, NULL, refusal, channel->user_data);
    return;
  }
  GVariant* message = g_variant_ref_sink(g_variant_new_from_bytes(channel->incoming, bytes, FALSE));
  g_bytes_unref(bytes);
  GUnixFDList* files = g_unix_fd_list_new_from_array(fds, n_fds);  // takes them
  channel->on_receive(id, message, files, VELMORA_CHANNEL_ACCEPTED, channel->user_data);
}

static gboolean on_readable(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  VelmoraChannel* channel = g_rc_box_acquire((VelmoraChannel*)data);
  channel->reading = TRUE;
  // A bounded batch per wake-up, so that a flooding peer cannot starve the loop.
  for (int i = 0; i < 64 && may_read(channel); ++i) {
    int fds[VELMORA_PACKET_MAX_FDS];
    int n_fds = 0;
    int cut = 0;
    gssize n = velmora_packet_receive(channel->fd, channel->buffer, sizeof channel->buffer, fds, &n_fds, &cut);
    if (n == VELMORA_PACKET_NONE) {
      if (condition & (G_IO_HUP | G_IO_ERR)) end(channel, TRUE);
      break;
    }
    if (n < 0) {
      end(channel, TRUE);
      break;
    }
    deliver(channel, (gsize)n, cut, fds, n_fds);
  }
  channel->reading = FALSE;
  gboolean keep = may_read(channel);
  if (!keep) channel->in_watch = 0;  // removed by returning (or already by end)
  update_watches(channel);
  g_rc_box_release_full(channel, channel_release);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Gives the first packet in line its descriptors: new sealed files for the bytes it kept.
static gboolean make_files(Waiting* w) {
  for (int i = 0; i < w->n_files; ++i) {
    File* f = &w->files[i];
    if (f->fd >= 0) continue;
    f->fd = velmora_sealed_text_new(g_bytes_get_data(f->bytes, NULL), g_bytes_get_size(f->bytes));
    if (f->fd < 0) return FALSE;
    g_clear_pointer(&f->bytes, g_bytes_unref);
  }
  if (w->apart && w->apart_fd < 0) {
    w->apart_fd = velmora_sealed_text_new(g_bytes_get_data(w->apart, NULL), g_bytes_get_size(w->apart));
    if (w->apart_fd < 0) return FALSE;
  }
  return TRUE;
}

static int send_waiting(VelmoraChannel* channel, const Waiting* w) {
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds = 0;
  for (int i = 0; i < w->n_files; ++i) fds[n_fds++] = w->files[i].fd;
  if (w->apart_fd >= 0) fds[n_fds++] = w->apart_fd;
  return velmora_packet_send(channel->fd, w->bytes, w->size, fds, n_fds);
}

// FALSE when the socket broke.
static gboolean flush(VelmoraChannel* channel) {
  while (!g_queue_is_empty(&channel->waiting)) {
    Waiting* w = g_queue_peek_head(&channel->waiting);
    int sent = make_files(w) ? send_waiting(channel, w) : VELMORA_PACKET_NO_ROOM;
    if (sent == VELMORA_PACKET_NO_ROOM) {
      if (!channel->retry) channel->retry = g_timeout_add(RETRY_MS, on_retry, channel);
      return TRUE;
    }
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
  gboolean keep = !channel->closed && !g_queue_is_empty(&channel->waiting) && !channel->retry;
  if (!keep) channel->out_watch = 0;
  update_watches(channel);
  g_rc_box_release_full(channel, channel_release);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static gboolean on_retry(gpointer data) {
  VelmoraChannel* channel = g_rc_box_acquire((VelmoraChannel*)data);
  channel->retry = 0;
  if (!flush(channel)) end(channel, TRUE);
  update_watches(channel);
  g_rc_box_release_full(channel, channel_release);
  return G_SOURCE_REMOVE;
}

VelmoraChannel* velmora_channel_new(int fd, const GVariantType* incoming, VelmoraChannelLimits limits,
                                    VelmoraChannelReceive on_receive, VelmoraChannelClosed on_closed,
                                    gpointer user_data) {
  VelmoraChannel* channel = g_rc_box_new0(VelmoraChannel);
  channel->fd = fd;
  channel->incoming = g_variant_type_copy(incoming);
  channel->limits = limits;
  g_queue_init(&channel->waiting);
  channel->on_receive = on_receive;
  channel->on_closed = on_closed;
  channel->user_data = user_data;
  update_watches(channel);
  return channel;
}

gboolean velmora_channel_is_open(const VelmoraChannel* channel) { return !channel->closed; }

// Sends at once when nothing waits and the socket takes it, with the caller's own files.
// VELMORA_PACKET_WOULD_BLOCK when it has to wait (or its file could not be made, or the
// kernel had no room for it).
static int send_now(VelmoraChannel* channel, const guint8* bytes, gsize size, GVariant* apart, const gint* files,
                    int n_files) {
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds = 0;
  for (int i = 0; i < n_files; ++i) fds[n_fds++] = files[i];
  int apart_fd = -1;
  if (apart) {
    apart_fd = velmora_sealed_text_new(g_variant_get_data(apart), g_variant_get_size(apart));
    if (apart_fd < 0) return VELMORA_PACKET_WOULD_BLOCK;
    fds[n_fds++] = apart_fd;
  }
  int sent = velmora_packet_send(channel->fd, bytes, size, fds, n_fds);
  if (apart_fd >= 0) close(apart_fd);
  return sent;
}

gboolean velmora_channel_send(VelmoraChannel* channel, guint64 id, GVariant* message, GUnixFDList* files) {
  g_variant_ref_sink(message);
  if (channel->closed) {
    g_variant_unref(message);
    return FALSE;
  }
  if (channel->owed > 0) channel->owed -= 1;
  gint n_files = files ? g_unix_fd_list_get_length(files) : 0;
  const gint* caller_fds = files ? g_unix_fd_list_peek_fds(files, NULL) : NULL;
  gsize size = g_variant_get_size(message);
  gboolean in_file = VELMORA_PACKET_HEADER + size > VELMORA_PACKET_MAX;
  if (n_files + (in_file ? 1 : 0) > VELMORA_PACKET_MAX_FDS) {
    g_variant_unref(message);
    update_watches(channel);
    return FALSE;
  }
  Waiting* w = g_new0(Waiting, 1);
  w->apart_fd = -1;
  w->size = VELMORA_PACKET_HEADER + (in_file ? 0 : size);
  w->bytes = g_malloc(w->size);
  velmora_packet_header(w->bytes, id, in_file ? VELMORA_PACKET_IN_FILE : VELMORA_PACKET_INLINE);
  if (!in_file) g_variant_store(message, w->bytes + VELMORA_PACKET_HEADER);

  int sent = VELMORA_PACKET_WOULD_BLOCK;
  if (g_queue_is_empty(&channel->waiting))
    sent = send_now(channel, w->bytes, w->size, in_file ? message : NULL, caller_fds, n_files);
  if (sent == VELMORA_PACKET_NO_ROOM) sent = VELMORA_PACKET_WOULD_BLOCK;
  if (sent != VELMORA_PACKET_WOULD_BLOCK) {
    g_variant_unref(message);
    waiting_free(w);
    if (sent == VELMORA_PACKET_FAILED) {
      end(channel, TRUE);
      return FALSE;
    }
    update_watches(channel);
    return TRUE;
  }

  // It waits: as bytes, without descriptors, until it is first in line.
  if (in_file) w->apart = g_variant_get_data_as_bytes(message);
  g_variant_unref(message);
  w->weight = w->size + (in_file ? size : 0);
  for (gint i = 0; i < n_files; ++i) {
    File* f = &w->files[w->n_files++];
    const char* error = NULL;
    f->bytes = velmora_sealed_text_bytes(caller_fds[i], G_MAXSIZE, &error);
    f->fd = f->bytes ? -1 : fcntl(caller_fds[i], F_DUPFD_CLOEXEC, 0);  // not a sealed text: it keeps a descriptor
    if (!f->bytes && f->fd < 0) {
      waiting_free(w);
      update_watches(channel);
      return FALSE;
    }
    if (f->bytes) w->weight += g_bytes_get_size(f->bytes);
  }
  g_queue_push_tail(&channel->waiting, w);
  channel->waiting_bytes += w->weight;
  update_watches(channel);
  return TRUE;
}

void velmora_channel_free(VelmoraChannel* channel) {
  end(channel, FALSE);
  g_rc_box_release_full(channel, channel_release);
}
