// The floor of the application benchmark: the least a GTK + WebKitGTK program does to
// show the planner page and answer one message from it. No local origin, no
// permission table, no store. Given a web-extension folder as well (the throughput
// cases), it also keeps the last string that its extension sent and sends it back.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  (void)view;
  GVariant** kept = data;
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "floor-put") == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (*kept) g_variant_unref(*kept);
    *kept = params ? g_variant_ref(params) : NULL;
    webkit_user_message_send_reply(message, webkit_user_message_new(name, NULL));
    return TRUE;
  }
  if (g_strcmp0(name, "floor-get") == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(name, *kept));
    return TRUE;
  }
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    g_printerr("usage: floor_webview URL [WEB_EXTENSION_DIR]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  static GVariant* kept = NULL;
  if (argc == 3) webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), argv[2]);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &kept);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
