// The transport floor of the throughput cases: the least a WebKitGTK web-process
// extension does to carry a page's string to the UI process and back. Gives each
// frame __floorPut(text, resolve), which sends the text's UTF-8 bytes to the UI
// process and resolves once the UI process has replied, and __floorGet(resolve),
// which resolves with the string that the UI process sends back. No JSON, no
// permission check, no store.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

typedef struct {
  JSCValue* resolve;  // strong
  gboolean wants_text;
} Pending;

static void on_reply(GObject* source, GAsyncResult* res, gpointer user_data) {
  Pending* pending = user_data;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, NULL);
  JSCContext* context = jsc_value_get_context(pending->resolve);
  JSCValue* value = NULL;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : NULL;
  if (pending->wants_text && params && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    GBytes* bytes = g_variant_get_data_as_bytes(params);
    value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
  } else {
    value = jsc_value_new_null(context);
  }
  JSCValue* result = jsc_value_function_call(pending->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(value);
  if (reply) g_object_unref(reply);
  g_object_unref(pending->resolve);
  g_free(pending);
}

static void send(WebKitWebPage* page, const char* name, GVariant* params, JSCValue* resolve, gboolean wants_text) {
  Pending* pending = g_new0(Pending, 1);
  pending->resolve = g_object_ref(resolve);
  pending->wants_text = wants_text;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, params), NULL, on_reply, pending);
}

static void put(JSCValue* text, JSCValue* resolve, gpointer page) {
  if (!jsc_value_is_string(text) || !jsc_value_is_function(resolve)) return;
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  send(page, "floor-put", g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE), resolve, FALSE);
  g_bytes_unref(bytes);
}

static void get(JSCValue* resolve, gpointer page) {
  if (!jsc_value_is_function(resolve)) return;
  send(page, "floor-get", NULL, resolve, TRUE);
}

static void define(JSCContext* context, const char* name, GCallback callback, WebKitWebPage* page, guint n_args) {
  JSCValue* function = n_args == 2 ? jsc_value_new_function(context, name, callback, g_object_ref(page), g_object_unref,
                                                            G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE)
                                   : jsc_value_new_function(context, name, callback, g_object_ref(page), g_object_unref,
                                                            G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  jsc_context_set_value(context, name, function);
  g_object_unref(function);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer user_data) {
  (void)user_data;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  define(context, "__floorPut", G_CALLBACK(put), page, 2);
  define(context, "__floorGet", G_CALLBACK(get), page, 1);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  (void)extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
