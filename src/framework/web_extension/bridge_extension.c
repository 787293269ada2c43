// Runs inside every web process of the window. Gives each frame one native function,
// __velmoraPost(command, body, resolve, reject), that forwards a call to the UI
// process together with the address of the frame that made it. The UI process judges
// the call by that address, so a frame can never borrow the top page's origin.
#include <jsc/jsc.h>
#include <string.h>
#include <webkit2/webkit-web-extension.h>

#define POST_FUNCTION "__velmoraPost"
#define INVOKE_MESSAGE "velmora-invoke"

typedef struct {
  WebKitWebPage* page;  // strong
  WebKitFrame* frame;   // strong
} FrameBinding;

typedef struct {
  JSCValue* resolve;
  JSCValue* reject;
} PendingCall;

static void frame_binding_free(gpointer data) {
  FrameBinding* binding = data;
  g_object_unref(binding->page);
  g_object_unref(binding->frame);
  g_free(binding);
}

static void pending_call_free(PendingCall* pending) {
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  g_free(pending);
}

static void settle(JSCValue* callback, const char* text) {
  JSCValue* result = jsc_value_function_call(callback, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

// The UI answers with (ok, text): text is the JSON of the result or of the rejection.
static void on_reply(GObject* source, GAsyncResult* res, gpointer user_data) {
  PendingCall* pending = user_data;
  GError* error = NULL;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &error);
  if (!reply) {
    GString* text = g_string_new("\"IPC failed: ");
    for (const char* c = error ? error->message : "no reply"; *c; ++c) {
      if (*c == '"' || *c == '\\') g_string_append_c(text, '\\');
      if ((unsigned char)*c >= 0x20) g_string_append_c(text, *c);
    }
    g_string_append_c(text, '"');
    settle(pending->reject, text->str);
    g_string_free(text, TRUE);
    g_clear_error(&error);
    pending_call_free(pending);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  gboolean ok = FALSE;
  const char* text = "null";
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    g_variant_get(params, "(b&s)", &ok, &text);
  } else {
    text = "\"IPC failed: malformed reply\"";
  }
  settle(ok ? pending->resolve : pending->reject, text);
  g_object_unref(reply);
  pending_call_free(pending);
}

static GVariant* body_bytes(JSCValue* body, gboolean* is_bytes) {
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
    char* text = jsc_value_to_string(body);
    GVariant* v = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text, strlen(text), 1);
    g_free(text);
    return v;
  } else {
    return NULL;
  }
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data ? data : "", size, 1);
}

static void post(JSCValue* command, JSCValue* body, JSCValue* resolve, JSCValue* reject, gpointer user_data) {
  FrameBinding* binding = user_data;
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  if (!jsc_value_is_string(command)) {
    settle(reject, "\"IPC call needs a command name\"");
    return;
  }
  gboolean is_bytes = FALSE;
  GVariant* bytes = body_bytes(body, &is_bytes);
  if (!bytes) {
    settle(reject, "\"IPC body must be a JSON text or bytes\"");
    return;
  }
  char* name = jsc_value_to_string(command);
  // The address is read now, at the call, from the frame the function belongs to.
  const char* uri = webkit_frame_get_uri(binding->frame);
  GVariant* params = g_variant_new("(ssb@ay)", name, uri ? uri : "", is_bytes, bytes);
  g_free(name);

  PendingCall* pending = g_new0(PendingCall, 1);
  pending->resolve = g_object_ref(resolve);
  pending->reject = g_object_ref(reject);
  webkit_web_page_send_message_to_view(binding->page, webkit_user_message_new(INVOKE_MESSAGE, params), NULL,
                                       on_reply, pending);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer user_data) {
  (void)user_data;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  FrameBinding* binding = g_new0(FrameBinding, 1);
  binding->page = g_object_ref(page);
  binding->frame = g_object_ref(frame);
  JSCValue* function = jsc_value_new_function(context, POST_FUNCTION, G_CALLBACK(post), binding, frame_binding_free,
                                              G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                              JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Neither writable nor configurable: a page script cannot swap it for its own.
  jsc_value_object_define_property_data(global, POST_FUNCTION, (JSCValuePropertyFlags)0, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
