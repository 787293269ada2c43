// Runs inside every web process of the window. Gives each document one native function,
// __velmoraPost(command, body, resolve, reject[, texts]), that forwards a call to the UI
// process together with the address of the document that the function was made for.
// texts, with a JSON text body only: [key, text, key, text, ...], long texts of the
// body's members sent apart, each the value of the member that the body holds as "";
// a list of 2^31 items or more is refused unwalked.
// Texts from VELMORA_SEALED_TEXT_MIN bytes on travel in sealed files, in both directions
// (an answer's long texts together in one).
// A name, a string body or a text that is not well-formed (a lone surrogate) is refused
// here: it has no exact UTF-8 bytes to send.
// Calls travel on the page's direct channel to the UI process (channel.h) once the UI
// process has handed it over, and on the view's message path before that.
//
// A call belongs to the document that made it, never to whatever its frame shows later:
// - the address is fixed when the document's global object is set up
//   ("window-object-cleared", before any script of the document runs), and never read
//   from the frame at call time, where it may already name the next document;
// - a document whose origin the engine made opaque (a sandboxed frame, a page served
//   with a sandbox policy) has given up its address: it speaks for none;
// - every new global object of a frame bumps the frame's document generation, so a
//   function kept from an earlier document of that frame is stale;
// - the document's first "pagehide" listener, registered before any page script can
//   run, marks the document as leaving: from then on (unload handlers, a frame being
//   removed) its function is stale too.
// Generation, flag and address live on this one thread, the one that runs both the
// page's scripts and the loader, and the check comes after the last read of the call's
// arguments (which may run page code), so no call can fall between a change and it.
// A stale function's calls reach the UI process only to be refused there.
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "framework/call_wire.h"
#include "framework/channel.h"
#include "framework/channel_packet.h"
#include "framework/sealed_text.h"

#define POST_FUNCTION "__velmoraPost"
#define INVOKE_MESSAGE "velmora-invoke"
#define RESOLVE_MESSAGE "velmora-resolve"
#define REJECT_MESSAGE "velmora-reject"
#define RESOLVE_PARTS_MESSAGE "velmora-resolve-parts"
#define CHANNEL_MESSAGE "velmora-channel"

static GQuark frame_state_quark;
static GQuark page_channel_quark;

typedef struct DocumentBinding DocumentBinding;

// Kept on each frame for the life of the frame.
typedef struct {
  guint64 generation;       // bumped for every new global object of the frame
  DocumentBinding* latest;  // weak: the binding of the frame's newest global object
} FrameState;

struct DocumentBinding {
  WebKitWebPage* page;  // strong
  WebKitFrame* frame;   // strong
  char* uri;            // the address it speaks for, fixed when its global object was set up
  gboolean local;       // it is a local document: its calls go on the view's message path
  guint64 generation;   // the frame's document generation of that moment
  gboolean leaving;     // the document has seen "pagehide"
};

typedef struct {
  JSCValue* resolve;
  JSCValue* reject;
  WebKitWebPage* page;  // strong
  guint files;          // the sealed files it took on the view's message path
} PendingCall;

// On the view's message path the UI process's engine queues each message with its
// files before the bridge sees it, however busy the UI is: so this process keeps at
// most this many sealed files on their way there. Calls beyond it wait here, in the
// order they were made; a call with more goes alone.
#define MESSAGE_FILES_IN_FLIGHT 64

// A call that waits holds its texts mapped, not open: however many wait, they cost this
// process no descriptors. They are sealed again when the call goes.
typedef struct {
  WebKitWebPage* page;  // strong
  GVariant* params;     // its files named by their index in `texts`
  GPtrArray* texts;     // GBytes
  PendingCall* pending;
} WaitingCall;

static guint message_files_in_flight;
static GQueue waiting_calls = G_QUEUE_INIT;

// Kept on each page: the direct channel to the UI process, once it has handed one over.
// Calls take it only while none is in flight on the view's message path, so that calls
// are served in the order they were made.
typedef struct {
  VelmoraChannel* channel;  // NULL until handed over, and after it ended
  GHashTable* pending;      // call id -> PendingCall, the calls sent on the channel
  guint64 next_id;
  guint message_calls;  // calls in flight on the view's message path
} PageChannel;

static FrameState* frame_state(WebKitFrame* frame) {
  FrameState* state = g_object_get_qdata(G_OBJECT(frame), frame_state_quark);
  if (!state) {
    state = g_new0(FrameState, 1);
    g_object_set_qdata_full(G_OBJECT(frame), frame_state_quark, state, g_free);
  }
  return state;
}

static void binding_release(gpointer data) {
  DocumentBinding* binding = data;
  FrameState* state = frame_state(binding->frame);
  if (state->latest == binding) state->latest = NULL;
  g_object_unref(binding->page);
  g_object_unref(binding->frame);
  g_free(binding->uri);
}

static void binding_unref(gpointer data) { g_rc_box_release_full(data, binding_release); }

static gboolean binding_is_current(DocumentBinding* binding) {
  return !binding->leaving && binding->generation == frame_state(binding->frame)->generation;
}

static void pending_call_free(PendingCall* pending) {
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  g_object_unref(pending->page);
  g_free(pending);
}

static void settle(JSCValue* callback, const char* text) {
  JSCValue* result = jsc_value_function_call(callback, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

// A text made from UTF-8 bytes, which stay where the reply left them.
static JSCValue* text_of(JSCContext* context, GVariant* bytes) {
  GBytes* data = g_variant_get_data_as_bytes(bytes);
  JSCValue* text = jsc_value_new_string_from_bytes(context, data);
  g_bytes_unref(data);
  return text;
}

static void settle_bytes(JSCValue* callback, GVariant* bytes) {
  JSCValue* text = text_of(jsc_value_get_context(callback), bytes);
  JSCValue* result = jsc_value_function_call(callback, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(text);
}

// The bytes in the sealed file at `index` of the reply's files; NULL when it is not one.
static GBytes* bytes_in_file(GUnixFDList* files, gint32 index) {
  if (!files || index < 0 || index >= g_unix_fd_list_get_length(files)) return NULL;
  int fd = g_unix_fd_list_get(files, index, NULL);
  if (fd < 0) return NULL;
  const char* error = NULL;
  GBytes* bytes = velmora_sealed_text_bytes(fd, G_MAXSIZE, &error);
  close(fd);
  return bytes;
}

// A success in parts: resolve(json, item, key, text, item, key, text, ...), where json
// is the answer's JSON with "" in each long text's place (item -1: the answer itself),
// the texts taken from the reply's texts, inline or in a sealed file. FALSE when the
// texts cannot be read or a place lies outside them.
static gboolean settle_parts(JSCValue* callback, GUnixFDList* files, GVariant* parts) {
  JSCContext* context = jsc_value_get_context(callback);
  GVariant* texts_part = g_variant_get_child_value(parts, 2);
  GBytes* texts = g_variant_is_of_type(texts_part, G_VARIANT_TYPE_HANDLE)
                      ? bytes_in_file(files, g_variant_get_handle(texts_part))
                      : g_variant_get_data_as_bytes(texts_part);
  g_variant_unref(texts_part);
  if (!texts) return FALSE;
  const gsize size = g_bytes_get_size(texts);
  GVariant* places = g_variant_get_child_value(parts, 1);
  GPtrArray* args = g_ptr_array_new_with_free_func(g_object_unref);
  GVariant* skeleton = g_variant_get_child_value(parts, 0);
  g_ptr_array_add(args, text_of(context, skeleton));
  g_variant_unref(skeleton);
  gboolean ok = TRUE;
  GVariantIter it;
  g_variant_iter_init(&it, places);
  gint64 item = 0;
  GVariant* key = NULL;
  guint64 offset = 0, length = 0;
  while (ok && g_variant_iter_next(&it, "(x@aytt)", &item, &key, &offset, &length)) {
    if (offset > size || length > size - offset) {
      ok = FALSE;
    } else {
      GBytes* text = g_bytes_new_from_bytes(texts, (gsize)offset, (gsize)length);
      g_ptr_array_add(args, jsc_value_new_number(context, (double)item));
      g_ptr_array_add(args, text_of(context, key));
      g_ptr_array_add(args, jsc_value_new_string_from_bytes(context, text));
      g_bytes_unref(text);
    }
    g_variant_unref(key);
  }
  g_variant_unref(places);
  g_bytes_unref(texts);
  if (ok) {
    JSCValue* result = jsc_value_function_callv(callback, args->len, (JSCValue**)args->pdata);
    if (result) g_object_unref(result);
  }
  g_ptr_array_unref(args);
  return ok;
}

static void reject_ipc_failure(PendingCall* pending, const char* why) {
  GString* text = g_string_new("\"IPC failed: ");
  for (const char* c = why; *c; ++c) {
    if (*c == '"' || *c == '\\') g_string_append_c(text, '\\');
    if ((unsigned char)*c >= 0x20) g_string_append_c(text, *c);
  }
  g_string_append_c(text, '"');
  settle(pending->reject, text->str);
  g_string_free(text, TRUE);
}

// The UI answers with a reply whose name says resolved or rejected and whose parameter
// is the JSON text of the result or of the rejection value. Frees `pending`.
static void settle_reply(PendingCall* pending, const char* name, GVariant* params, GUnixFDList* files) {
  gboolean resolved = g_strcmp0(name, RESOLVE_MESSAGE) == 0;
  if ((resolved || g_strcmp0(name, REJECT_MESSAGE) == 0) && params &&
      g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    settle_bytes(resolved ? pending->resolve : pending->reject, params);
  } else if (g_strcmp0(name, RESOLVE_PARTS_MESSAGE) == 0 && params &&
             (g_variant_is_of_type(params, G_VARIANT_TYPE("(aya(xaytt)ay)")) ||
              g_variant_is_of_type(params, G_VARIANT_TYPE("(aya(xaytt)h)")))) {
    if (!settle_parts(pending->resolve, files, params)) settle(pending->reject, "\"IPC failed: unreadable reply\"");
  } else {
    settle(pending->reject, "\"IPC failed: malformed reply\"");
  }
  pending_call_free(pending);
}

static PageChannel* page_channel(WebKitWebPage* page) { return g_object_get_qdata(G_OBJECT(page), page_channel_quark); }

static void on_reply(GObject* source, GAsyncResult* res, gpointer user_data);

static gboolean files_fit(guint files) {
  return message_files_in_flight == 0 || message_files_in_flight + files <= MESSAGE_FILES_IN_FLIGHT;
}

static void send_message_call(WebKitWebPage* page, WebKitUserMessage* message, PendingCall* pending) {
  message_files_in_flight += pending->files;
  webkit_web_page_send_message_to_view(page, message, NULL, on_reply, pending);
}

static void bytes_unref(gpointer bytes) {
  if (bytes) g_bytes_unref(bytes);
}

static void send_waiting_call(WaitingCall* waiting) {
  GUnixFDList* files = g_unix_fd_list_new();
  gboolean sealed = TRUE;
  for (guint i = 0; sealed && i < waiting->texts->len; ++i) {
    GBytes* text = g_ptr_array_index(waiting->texts, i);
    gsize size = 0;
    gconstpointer data = text ? g_bytes_get_data(text, &size) : NULL;
    int fd = text ? velmora_sealed_text_new(data, size) : -1;
    sealed = fd >= 0 && g_unix_fd_list_append(files, fd, NULL) >= 0;
    if (fd >= 0) close(fd);
  }
  if (sealed) {
    WebKitUserMessage* message = waiting->texts->len > 0
                                     ? webkit_user_message_new_with_fd_list(INVOKE_MESSAGE, waiting->params, files)
                                     : webkit_user_message_new(INVOKE_MESSAGE, waiting->params);
    send_message_call(waiting->page, message, waiting->pending);
  } else {
    PageChannel* pc = page_channel(waiting->page);
    if (pc && pc->message_calls > 0) pc->message_calls -= 1;
    reject_ipc_failure(waiting->pending, "the call could not be sent; it did not run");
    pending_call_free(waiting->pending);
  }
  g_object_unref(files);
  g_variant_unref(waiting->params);
  g_ptr_array_unref(waiting->texts);
  g_object_unref(waiting->page);
  g_free(waiting);
}

// The waiting calls, first come first, while their files fit.
static void send_waiting_calls(void) {
  WaitingCall* next = NULL;
  while ((next = g_queue_peek_head(&waiting_calls)) && files_fit(next->pending->files)) {
    g_queue_pop_head(&waiting_calls);
    send_waiting_call(next);
  }
}

static void on_reply(GObject* source, GAsyncResult* res, gpointer user_data) {
  PendingCall* pending = user_data;
  PageChannel* pc = page_channel(pending->page);
  if (pc && pc->message_calls > 0) pc->message_calls -= 1;
  message_files_in_flight -= pending->files;
  GError* error = NULL;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &error);
  if (!reply) {
    reject_ipc_failure(pending, error ? error->message : "no reply");
    g_clear_error(&error);
    pending_call_free(pending);
    send_waiting_calls();
    return;
  }
  settle_reply(pending, webkit_user_message_get_name(reply), webkit_user_message_get_parameters(reply),
               webkit_user_message_get_fd_list(reply));
  g_object_unref(reply);
  send_waiting_calls();
}

static void on_channel_reply(guint64 id, GVariant* message, GUnixFDList* files, VelmoraChannelRefusal refusal,
                             gpointer user_data) {
  PageChannel* pc = user_data;
  gpointer key = NULL;
  PendingCall* pending = NULL;
  if (refusal != VELMORA_CHANNEL_ACCEPTED) {
    // An answer that cannot be read fails its own call only.
    if (g_hash_table_steal_extended(pc->pending, &id, &key, (gpointer*)&pending)) {
      g_free(key);
      settle(pending->reject, "\"IPC failed: malformed reply\"");
      pending_call_free(pending);
    }
    return;
  }
  if (g_hash_table_steal_extended(pc->pending, &id, &key, (gpointer*)&pending)) {
    g_free(key);
    const char* name = NULL;
    GVariant* params = NULL;
    g_variant_get(message, "(&sv)", &name, &params);
    settle_reply(pending, name, params, files);
    g_variant_unref(params);
  }
  g_variant_unref(message);
  g_object_unref(files);
}

static gboolean free_ended_channel(gpointer data) {
  velmora_channel_free(data);
  return G_SOURCE_REMOVE;
}

// Every call still waiting on an ended channel fails; later calls take the message path.
static void on_channel_closed(gpointer user_data) {
  PageChannel* pc = user_data;
  GHashTableIter it;
  gpointer key = NULL, value = NULL;
  g_hash_table_iter_init(&it, pc->pending);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    g_hash_table_iter_steal(&it);
    g_free(key);
    reject_ipc_failure(value, "the channel to the application closed");
    pending_call_free(value);
  }
  // Freed once the current dispatch is over.
  VelmoraChannel* ended = pc->channel;
  pc->channel = NULL;
  g_idle_add(free_ended_channel, ended);
}

static void page_channel_free(gpointer data) {
  PageChannel* pc = data;
  if (pc->channel) velmora_channel_free(pc->channel);
  g_hash_table_destroy(pc->pending);
  g_free(pc);
}

static void on_channel_handed_over(GObject* source, GAsyncResult* res, gpointer user_data) {
  (void)user_data;
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, res, NULL);
  if (!reply) return;
  GUnixFDList* files = webkit_user_message_get_fd_list(reply);
  PageChannel* pc = page_channel(page);
  int fd = pc && !pc->channel && files && g_unix_fd_list_get_length(files) == 1 ? g_unix_fd_list_get(files, 0, NULL)
                                                                                : -1;
  // Answers come from the UI process, which bounds what it sends; calls that the UI
  // process stops reading wait here, in the web process that made them.
  const VelmoraChannelLimits limits = {G_MAXSIZE, 0, 0};
  if (fd >= 0)
    pc->channel = velmora_channel_new(fd, G_VARIANT_TYPE("(sv)"), limits, on_channel_reply, on_channel_closed, pc);
  g_object_unref(reply);
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer user_data) {
  (void)extension;
  (void)user_data;
  PageChannel* pc = g_new0(PageChannel, 1);
  pc->pending = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, (GDestroyNotify)pending_call_free);
  g_object_set_qdata_full(G_OBJECT(page), page_channel_quark, pc, page_channel_free);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(CHANNEL_MESSAGE, NULL), NULL,
                                       on_channel_handed_over, NULL);
}

static void drop(GVariant* v) {
  if (v) g_variant_unref(g_variant_ref_sink(v));
}

static GVariant* bytes_variant(GBytes* bytes) {
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return v;
}

// The exact bytes of a JavaScript string (UTF-8, NUL characters included), or NULL when
// the string is not well-formed (a lone surrogate): the engine's conversion would stop
// there and give a shorter text. `well_formed` is the document's own
// String.prototype.isWellFormed as it was before any page script ran, bound for a call.
static GBytes* exact_bytes(JSCValue* well_formed, JSCValue* value) {
  JSCValue* checked = jsc_value_function_call(well_formed, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  gboolean ok = checked && jsc_value_is_boolean(checked) && jsc_value_to_boolean(checked);
  if (checked) g_object_unref(checked);
  return ok ? jsc_value_to_string_as_bytes(value) : NULL;
}

static GVariant* string_bytes(JSCValue* well_formed, JSCValue* value) {
  GBytes* bytes = exact_bytes(well_formed, value);
  return bytes ? bytes_variant(bytes) : NULL;
}

static GVariant* body_bytes(JSCValue* well_formed, JSCValue* body, gboolean* is_bytes) {
  gsize size = 0;
  gconstpointer data = NULL;
  *is_bytes = TRUE;
  if (jsc_value_is_typed_array(body)) {
    data = jsc_value_typed_array_get_data(body, NULL);
    size = jsc_value_typed_array_get_size(body);
  } else if (jsc_value_is_array_buffer(body)) {
    data = jsc_value_array_buffer_get_data(body, &size);
  } else if (jsc_value_is_string(body)) {
    *is_bytes = FALSE;
    return string_bytes(well_formed, body);
  } else {
    return NULL;
  }
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data ? data : "", size, 1);
}

typedef enum { TEXTS_READ, TEXTS_NOT_TEXTS, TEXTS_TOO_LONG } TextsOutcome;

static GVariant* fixed_list(const GVariantType* type, const void* items, gsize n, gsize item_size) {
  return g_variant_new_fixed_array(type, n ? items : NULL, n, item_size);
}

// A list of the items gathered in `items`, which it takes, uncopied.
static GVariant* list_of(const GVariantType* type, GByteArray* items) {
  GBytes* bytes = g_byte_array_free_to_bytes(items);
  GVariant* list = g_variant_new_from_bytes(type, bytes, TRUE);
  g_bytes_unref(bytes);
  return list;
}

static void append_u32(GByteArray* items, guint32 value) { g_byte_array_append(items, (const guint8*)&value, 4); }

// The texts sent apart, as the call's fields from VELMORA_CALL_INLINE_BYTES on
// (call_wire.h), added to `fields`, and their count in `*count`: long ones in sealed
// files appended to `files`, the others inline. TEXTS_NOT_TEXTS when `texts` is neither
// undefined nor an array of even length below 2^31 of well-formed strings;
// TEXTS_TOO_LONG as soon as the texts alone pass the limit of a call.
static TextsOutcome texts_apart(JSCValue* well_formed, JSCValue* texts, GVariantBuilder* fields, GUnixFDList* files,
                                guint32* count) {
  guint32 length = 0;
  if (!jsc_value_is_undefined(texts)) {
    if (!jsc_value_is_array(texts)) return TEXTS_NOT_TEXTS;
    JSCValue* length_value = jsc_value_object_get_property(texts, "length");
    double claimed = jsc_value_is_number(length_value) ? jsc_value_to_double(length_value) : -1;
    g_object_unref(length_value);
    // An array's length may reach 2^32 - 1, but a list of 2^31 or more cannot hold the
    // texts of one call: refused before it is walked (a cast to a 32-bit integer would
    // wrap it to a small number, or a negative one).
    if (!(claimed >= 0 && claimed < 2147483648.0) || (double)(guint32)claimed != claimed) return TEXTS_NOT_TEXTS;
    length = (guint32)claimed;
    if (length % 2 != 0) return TEXTS_NOT_TEXTS;
  }
  *count = length / 2;
  // Each text costs its two lengths on the wire at least.
  gsize total = (gsize)*count * 2 * sizeof(guint32);
  if (total > VELMORA_CALL_MAX) return TEXTS_TOO_LONG;
  GByteArray* inline_bytes = g_byte_array_new();
  GByteArray* inline_lengths = g_byte_array_new();
  GByteArray* file_keys = g_byte_array_new();
  GByteArray* file_key_lengths = g_byte_array_new();
  GByteArray* file_indexes = g_byte_array_new();
  TextsOutcome outcome = TEXTS_READ;
  for (guint32 i = 0; outcome == TEXTS_READ && i < length; i += 2) {
    JSCValue* key = jsc_value_object_get_property_at_index(texts, i);
    JSCValue* text = jsc_value_object_get_property_at_index(texts, i + 1);
    GBytes* key_bytes = jsc_value_is_string(key) ? exact_bytes(well_formed, key) : NULL;
    GBytes* bytes = key_bytes && jsc_value_is_string(text) ? exact_bytes(well_formed, text) : NULL;
    gsize key_size = 0, size = 0;
    gconstpointer key_data = key_bytes ? g_bytes_get_data(key_bytes, &key_size) : NULL;
    gconstpointer data = bytes ? g_bytes_get_data(bytes, &size) : NULL;
    total += key_size + size;
    if (!bytes) {
      outcome = TEXTS_NOT_TEXTS;
    } else if (total > VELMORA_CALL_MAX) {
      outcome = TEXTS_TOO_LONG;
    } else {
      // A packet carries a bounded number of files (one more for the message itself);
      // texts beyond that go inline.
      gboolean room = g_unix_fd_list_get_length(files) < VELMORA_PACKET_MAX_FDS - 1;
      int fd = room && size >= VELMORA_SEALED_TEXT_MIN ? velmora_sealed_text_new(data, size) : -1;
      gint32 index = fd >= 0 ? g_unix_fd_list_append(files, fd, NULL) : -1;
      if (fd >= 0) close(fd);
      guint32 key_length = (guint32)key_size, text_length = (guint32)size;
      if (index >= 0) {
        g_byte_array_append(file_keys, key_data, key_length);
        append_u32(file_key_lengths, key_length);
        append_u32(file_indexes, (guint32)index);
      } else {
        g_byte_array_append(inline_bytes, key_data, key_length);
        g_byte_array_append(inline_bytes, data, text_length);
        append_u32(inline_lengths, key_length);
        append_u32(inline_lengths, text_length);
      }
    }
    if (key_bytes) g_bytes_unref(key_bytes);
    if (bytes) g_bytes_unref(bytes);
    g_object_unref(key);
    g_object_unref(text);
  }
  const GVariantType* types[] = {G_VARIANT_TYPE_BYTESTRING, G_VARIANT_TYPE("au"), G_VARIANT_TYPE_BYTESTRING,
                                 G_VARIANT_TYPE("au"), G_VARIANT_TYPE("ah")};
  GByteArray* lists[] = {inline_bytes, inline_lengths, file_keys, file_key_lengths, file_indexes};
  for (gsize i = 0; i < G_N_ELEMENTS(lists); ++i) {
    if (outcome == TEXTS_READ) g_variant_builder_add_value(fields, list_of(types[i], lists[i]));
    else g_byte_array_unref(lists[i]);
  }
  return outcome;
}

// No texts sent apart, as the call's fields from VELMORA_CALL_INLINE_BYTES on.
static void no_texts_apart(GVariantBuilder* fields) {
  for (int i = 0; i < 2; ++i) {
    g_variant_builder_add_value(fields, fixed_list(G_VARIANT_TYPE_BYTE, NULL, 0, 1));
    g_variant_builder_add_value(fields, fixed_list(G_VARIANT_TYPE_UINT32, NULL, 0, sizeof(guint32)));
  }
  g_variant_builder_add_value(fields, fixed_list(G_VARIANT_TYPE_HANDLE, NULL, 0, sizeof(gint32)));
}

// The bytes of a call as its packet would carry them, files included (VELMORA_CALL_MAX).
static gsize call_size(GVariant* params, GUnixFDList* files) {
  gsize total = VELMORA_PACKET_HEADER + g_variant_get_size(params);
  gint n = 0;
  const gint* fds = g_unix_fd_list_peek_fds(files, &n);
  for (gint i = 0; i < n; ++i) {
    struct stat st;
    if (fstat(fds[i], &st) == 0 && st.st_size > 0) total += (gsize)st.st_size;
  }
  return total;
}

// The page's post function is this, bound to the document's `well_formed` (see
// exact_bytes) before any page script ran.
static void post(JSCValue* well_formed, JSCValue* command, JSCValue* body, JSCValue* resolve, JSCValue* reject,
                 JSCValue* texts, gpointer user_data) {
  DocumentBinding* binding = user_data;
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  if (!jsc_value_is_string(command)) {
    settle(reject, "\"IPC call needs a command name\"");
    return;
  }
  GVariant* name = string_bytes(well_formed, command);
  gboolean is_bytes = FALSE;
  GVariant* bytes = name ? body_bytes(well_formed, body, &is_bytes) : NULL;
  GVariantBuilder apart;
  g_variant_builder_init(&apart, G_VARIANT_TYPE_TUPLE);
  GUnixFDList* files = g_unix_fd_list_new();
  guint32 texts_count = 0;
  TextsOutcome texts_outcome = bytes ? texts_apart(well_formed, texts, &apart, files, &texts_count) : TEXTS_NOT_TEXTS;
  if (texts_outcome != TEXTS_READ || (is_bytes && texts_count > 0)) {
    drop(name);
    drop(bytes);
    g_variant_builder_clear(&apart);
    g_object_unref(files);
    settle(reject, texts_outcome == TEXTS_TOO_LONG ? VELMORA_CALL_TOO_LONG : "\"IPC body must be a JSON text or bytes\"");
    return;
  }
  GVariant* texts_fields = g_variant_ref_sink(g_variant_builder_end(&apart));
  // Reading the texts may run page code (a getter, a proxy) that removes or replaces the
  // document, so whether it is still current is decided only now, after every read.
  gboolean current = binding_is_current(binding);
  GVariantBuilder fields;
  g_variant_builder_init(&fields, G_VARIANT_TYPE(VELMORA_CALL_TYPE));
  g_variant_builder_add_value(&fields, name);
  g_variant_builder_add_value(&fields, g_variant_new_string(current ? binding->uri : ""));
  g_variant_builder_add_value(&fields, g_variant_new_boolean(current));
  g_variant_builder_add_value(&fields, g_variant_new_boolean(is_bytes));
  if (current) {
    g_variant_builder_add_value(&fields, bytes);
    for (gsize i = 0; i < g_variant_n_children(texts_fields); ++i)
      g_variant_builder_add_value(&fields, g_variant_get_child_value(texts_fields, i));
  } else {
    // Refused unread: the body of a stale call goes nowhere.
    drop(bytes);
    g_object_unref(files);
    files = g_unix_fd_list_new();
    g_variant_builder_add_value(&fields, fixed_list(G_VARIANT_TYPE_BYTE, NULL, 0, 1));
    no_texts_apart(&fields);
  }
  g_variant_unref(texts_fields);
  GVariant* params = g_variant_builder_end(&fields);
  // Refused here, on either path, so that the UI process never has to refuse it unread.
  if (call_size(params, files) > VELMORA_CALL_MAX) {
    drop(params);
    g_object_unref(files);
    settle(reject, VELMORA_CALL_TOO_LONG);
    return;
  }

  PendingCall* pending = g_new0(PendingCall, 1);
  pending->resolve = g_object_ref(resolve);
  pending->reject = g_object_ref(reject);
  pending->page = g_object_ref(binding->page);
  PageChannel* pc = page_channel(binding->page);
  if (pc && pc->channel && pc->message_calls == 0 && !binding->local) {
    guint64* id = g_new(guint64, 1);
    *id = ++pc->next_id;
    guint64 sent_id = *id;
    g_hash_table_insert(pc->pending, id, pending);
    // Should the channel end here, its close has already failed this call.
    gpointer key = NULL;
    if (!velmora_channel_send(pc->channel, sent_id, params, files) && pc->channel &&
        g_hash_table_steal_extended(pc->pending, &sent_id, &key, NULL)) {
      g_free(key);
      reject_ipc_failure(pending, "the call could not be sent; it did not run");
      pending_call_free(pending);
    }
    g_object_unref(files);
    return;
  }
  pending->files = (guint)g_unix_fd_list_get_length(files);
  if (pc) pc->message_calls += 1;
  if (g_queue_is_empty(&waiting_calls) && files_fit(pending->files)) {
    send_message_call(binding->page,
                      pending->files > 0 ? webkit_user_message_new_with_fd_list(INVOKE_MESSAGE, params, files)
                                         : webkit_user_message_new(INVOKE_MESSAGE, params),
                      pending);
    g_object_unref(files);
    return;
  }
  WaitingCall* waiting = g_new0(WaitingCall, 1);
  waiting->page = g_object_ref(binding->page);
  waiting->params = g_variant_ref_sink(params);
  waiting->texts = g_ptr_array_new_with_free_func(bytes_unref);
  waiting->pending = pending;
  gint n = 0;
  const gint* fds = g_unix_fd_list_peek_fds(files, &n);
  for (gint i = 0; i < n; ++i) {
    const char* error = NULL;
    GBytes* text = velmora_sealed_text_bytes(fds[i], G_MAXSIZE, &error);
    // Its own file, just sealed: should it not map, the call fails when its turn comes.
    g_ptr_array_add(waiting->texts, text);
  }
  g_object_unref(files);  // closes them
  g_queue_push_tail(&waiting_calls, waiting);
}

static void on_pagehide(JSCValue* event, gpointer user_data) {
  DocumentBinding* binding = user_data;
  // A page may dispatch a "pagehide" of its own; only the engine's counts, and even a
  // page's own only ever refuses its calls.
  JSCValue* trusted = jsc_value_object_get_property(event, "isTrusted");
  if (jsc_value_to_boolean(trusted)) binding->leaving = TRUE;
  g_object_unref(trusted);
}

// `native` bound to the document's String.prototype.isWellFormed as a function of its
// argument (call.bind(isWellFormed)), taken now, while the global object is new and no
// page script has run: a page cannot swap it for its own. No reference is held outside
// the engine, so the document's objects still go with the document.
static JSCValue* bind_well_formed(JSCContext* context, JSCValue* global, JSCValue* native) {
  JSCValue* string_class = jsc_value_object_get_property(global, "String");
  JSCValue* string_proto = jsc_value_object_get_property(string_class, "prototype");
  JSCValue* is_well_formed = jsc_value_object_get_property(string_proto, "isWellFormed");
  JSCValue* call = jsc_value_object_get_property(native, "call");
  JSCValue* well_formed = jsc_value_object_invoke_method(call, "bind", JSC_TYPE_VALUE, is_well_formed, G_TYPE_NONE);
  JSCValue* none = jsc_value_new_null(context);
  JSCValue* bound =
      jsc_value_object_invoke_method(native, "bind", JSC_TYPE_VALUE, none, JSC_TYPE_VALUE, well_formed, G_TYPE_NONE);
  g_object_unref(none);
  g_object_unref(well_formed);
  g_object_unref(call);
  g_object_unref(is_well_formed);
  g_object_unref(string_proto);
  g_object_unref(string_class);
  return bound;
}

// The UI process believes a claim to the local origin only on the view's message path,
// which the engine keeps in order with the main frame's loads.
static gboolean is_local_address(const char* uri) {
  static const char prefix[] = "velmora://localhost";
  if (!uri || strncmp(uri, prefix, sizeof prefix - 1) != 0) return FALSE;
  char next = uri[sizeof prefix - 1];
  return next == '\0' || next == '/' || next == '?' || next == '#';
}

// The address a document speaks for: its own, or none ("") when the engine has made its
// origin opaque (a sandboxed frame, a page served with a sandbox policy). Read from the
// new global object, before any script of the document can touch it.
static char* document_address(JSCValue* global, const char* uri) {
  JSCValue* origin = jsc_value_object_get_property(global, "origin");
  char* serialised = origin && jsc_value_is_string(origin) ? jsc_value_to_string(origin) : NULL;
  if (origin) g_object_unref(origin);
  gboolean opaque = !serialised || strcmp(serialised, "null") == 0;
  g_free(serialised);
  if (opaque || !uri) return g_strdup("");
#ifdef VELMORA_TEST_CLAIM_LOCAL_FOR
  // Built so only for the end-to-end tests: a web process that lies about who calls.
  if (strstr(uri, VELMORA_TEST_CLAIM_LOCAL_FOR)) return g_strdup("velmora://localhost/index.html");
#endif
  return g_strdup(uri);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer user_data) {
  (void)user_data;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  const char* uri = webkit_frame_get_uri(frame);
  FrameState* state = frame_state(frame);
  state->generation += 1;

  if (jsc_value_object_has_property(global, POST_FUNCTION)) {
    // The engine kept the frame's global object for its next document (an initial
    // about:blank followed by a document of the same origin): the function already
    // there now speaks for that document. It was made for the frame's newest global.
    if (state->latest) {
      g_free(state->latest->uri);
      state->latest->uri = document_address(global, uri);
      state->latest->local = is_local_address(uri);
      state->latest->generation = state->generation;
      state->latest->leaving = FALSE;
    }
    g_object_unref(global);
    g_object_unref(context);
    return;
  }

  DocumentBinding* binding = g_rc_box_new0(DocumentBinding);
  binding->page = g_object_ref(page);
  binding->frame = g_object_ref(frame);
  binding->uri = document_address(global, uri);
  binding->local = is_local_address(uri);
  binding->generation = state->generation;
  state->latest = binding;

  JSCValue* native = jsc_value_new_function(context, POST_FUNCTION, G_CALLBACK(post), binding, binding_unref,
                                            G_TYPE_NONE, 6, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* function = bind_well_formed(context, global, native);
  g_object_unref(native);
  // Neither writable nor configurable: a page script cannot swap it for its own.
  jsc_value_object_define_property_data(global, POST_FUNCTION, (JSCValuePropertyFlags)0, function);

  // Registered before any script of the document exists, so it runs first; the page
  // never holds a reference to it, so it cannot be removed.
  JSCValue* listener = jsc_value_new_function(context, NULL, G_CALLBACK(on_pagehide), g_rc_box_acquire(binding),
                                              binding_unref, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* done = jsc_value_object_invoke_method(global, "addEventListener", G_TYPE_STRING, "pagehide",
                                                  JSC_TYPE_VALUE, listener, G_TYPE_BOOLEAN, TRUE, G_TYPE_NONE);
  if (done) g_object_unref(done);
  g_object_unref(listener);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  frame_state_quark = g_quark_from_static_string("velmora-frame-state");
  page_channel_quark = g_quark_from_static_string("velmora-page-channel");
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
