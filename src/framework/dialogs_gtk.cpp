/*
 * Shows a native message dialog on the main loop and hands the pressed button back to the thread
 * that asked. The calling thread queues the dialog's construction with run_on_main and waits on a
 * future, while the dialog's response signal fulfils the shared promise and destroys the widget.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "framework/dialogs.hpp"

namespace velmora::framework {
namespace {

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::warning: return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::error: return GTK_MESSAGE_ERROR;
    case MessageDialog::Kind::question: return GTK_MESSAGE_QUESTION;
    case MessageDialog::Kind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

std::optional<int> show_blocking(const AppHandle& app, const MessageDialog& dialog) {
  // Shared by the queued task and the response handler's slot, so the promise lives as long as the
  // longer-lived of the two.
  auto answer = std::make_shared<std::promise<std::optional<int>>>();
  std::future<std::optional<int>> chosen = answer->get_future();
  // Not modal: the main window keeps serving the page while the question is open.
  app.run_on_main([dialog, answer] {
    GtkWidget* widget = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), message_type(dialog.kind), GTK_BUTTONS_NONE,
                                               "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<int>(i));
    // Response 0 is the first button, so Enter picks it.
    if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(widget), 0);
    // The signal connection owns this heap copy, and the destroy notify below deletes it when the
    // handler is disconnected along with the widget.
    auto* slot = new std::shared_ptr<std::promise<std::optional<int>>>(answer);
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& promise = *static_cast<std::shared_ptr<std::promise<std::optional<int>>>*>(data);
          try {
            // Buttons carry their index as a non-negative response, while GTK's own responses,
            // such as a closed window or Escape, are negative and become nothing.
            promise->set_value(response >= 0 ? std::optional<int>(response) : std::nullopt);
          } catch (const std::future_error&) {
            // answered already; a second response comes from the closing window
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        slot, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<std::optional<int>>>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(widget);
  });
  // Blocks until a response comes; on the main thread the queued task could never run.
  return chosen.get();
}

}  // namespace velmora::framework
