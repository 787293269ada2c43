#include "framework/application.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle_shared.hpp"
#include "framework/bridge.hpp"
#include "framework/call_wire.h"
#include "framework/core_commands.hpp"
#include "framework/local_origin.hpp"
#include "framework/local_scheme.hpp"
#include "framework/path_resolver.hpp"
#include "framework/restart_limit.hpp"
#include "framework/channel.h"
#include "framework/channel_packet.h"
#include "framework/sealed_text.h"
#include "framework/texts_apart.hpp"

namespace velmora::framework {
namespace {

constexpr const char* kInvokeMessage = "velmora-invoke";
// The reply's name says how the call ended; its one parameter is the JSON text.
constexpr const char* kResolveMessage = "velmora-resolve";
constexpr const char* kRejectMessage = "velmora-reject";
// A success in parts (AnswerInParts): the skeleton, the places (item, key, and the
// text's offset and length in the texts), then the texts one after the other, inline or
// in one sealed file (by its index) once they are long.
constexpr const char* kResolvePartsMessage = "velmora-resolve-parts";
// A web process asks for its direct channel (channel.h); the reply carries it.
constexpr const char* kChannelMessage = "velmora-channel";
// Web processes of the one view: one channel each, a few at once at most. Beyond that
// a web process keeps to the view's message path (always, in a build with none).
constexpr std::size_t kMaxChannels = VELMORA_BRIDGE_CHANNELS;
// A channel stops reading a web process's calls while this many are owed an answer or
// wait to be sent, or while this many bytes of answers wait: a page that stops its
// process from reading makes that process wait, not the channel end.
constexpr guint kMaxOwedAnswers = 64;
constexpr gsize kMaxWaitingAnswers = gsize{64} << 20;
// A call from this size on leaves the heap trimmed.
constexpr std::size_t kTrimAfter = std::size_t{16} << 20;
// A web process that dies is replaced, unless this many died within a minute.
constexpr std::size_t kMaxWebProcessDeaths = 3;
// Shown in place of the page once it is no longer replaced.
constexpr const char* kStoppedMessage = "De pagina is gestopt met werken.\nStart de applicatie opnieuw.";
constexpr double kZoomStep = 0.1;
constexpr double kZoomMin = 0.3;
constexpr double kZoomMax = 5.0;

template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};

// The live processes below `root` (zombies left out), from /proc: a sandboxed web
// process sits under its sandbox's own processes.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && state != "Z") parents.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parents)
      if (ppid == found[i]) found.push_back(pid);
  }
  found.erase(found.begin());
  return found;
}

// Kills every process the web view has started (its web and network processes and
// their sandboxes), until none is left, and reaps them: none of them may write after
// the fatal line, nor keep standard error open after the program has ended. As a
// subreaper this process adopts what a killed sandbox leaves mid-fork, so the next pass
// finds it.
void end_child_processes() {
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (int pass = 0; pass < 100; ++pass) {
    const std::vector<pid_t> left = descendants_of(getpid());
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    g_usleep(1000);
  }
}

// The session bus, or why it cannot be reached. This is the process's shared
// connection: held over setup, it is the one the credential store goes on with.
std::expected<std::unique_ptr<GDBusConnection, GObjectUnref<GDBusConnection>>, std::string> reach_session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return std::unique_ptr<GDBusConnection, GObjectUnref<GDBusConnection>>(bus);
}

[[noreturn]] void fatal_setup(const std::string& text) {
  std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The web extensions ship beside the program: <prefix>/bin/velmora loads
// <prefix>/lib/velmora/web-extensions. Never taken from the environment.
std::string web_extension_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / VELMORA_WEB_EXTENSION_RELDIR).lexically_normal().string();
}

GVariant* bytes_of(std::string_view text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

// Bytes that keep `text`'s own buffer: a text of several MiB is not copied on its way
// out.
GVariant* owned_bytes(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return v;
}

// What the sealed files of a call may hold once its message is counted: the call's
// bytes are bounded as a whole, on either path (channel_packet.h).
std::size_t message_bytes(GVariant* params) { return VELMORA_PACKET_HEADER + g_variant_get_size(params); }
std::size_t file_budget(GVariant* params) {
  const std::size_t used = message_bytes(params);
  return used < VELMORA_CALL_MAX ? VELMORA_CALL_MAX - used : 0;
}

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

}  // namespace

// Where a call's answer goes: the reply to its message, or a packet on its channel.
// `params` may be floating; `files` may be null.
using Reply = std::function<void(const char* name, GVariant* params, GUnixFDList* files)>;

struct Application::Impl {
  std::shared_ptr<AppHandle::Shared> shared = std::make_shared<AppHandle::Shared>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler handler;
  SetupHook setup;
  Context context;
  CoreCommands core;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  RestartLimit web_restarts{kMaxWebProcessDeaths, std::chrono::minutes(1)};
  LocalCommit local_commit;

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data);
  static gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean show_stopped_message(gpointer data);

  // The UI process's end of one web process's direct channel.
  struct UiChannel : std::enable_shared_from_this<UiChannel> {
    Impl* owner = nullptr;
    VelmoraChannel* raw = nullptr;
    ~UiChannel() {
      if (raw) velmora_channel_free(raw);
    }
  };
  std::vector<std::shared_ptr<UiChannel>> channels;

  std::expected<void, std::string> create_window();
  static void answer(const Reply& reply, bool ok, std::string text);
  static void answer(const Reply& reply, AnswerInParts parts);
  // `in_load_order`: the call came on the view's message path, which the engine keeps
  // in order with the main frame's loads; only there may a call speak for the local
  // origin.
  void handle_invoke(GVariant* params, GUnixFDList* files, Reply reply, bool in_load_order);
  void hand_over_channel(WebKitUserMessage* message);
  static void on_channel_call(guint64 id, GVariant* message, GUnixFDList* files, VelmoraChannelRefusal refusal,
                              gpointer data);
  static void on_channel_closed(gpointer data);
};

// Zoom keys: Ctrl with plus, minus or 0 (main row or keypad).
gboolean Application::Impl::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->view || !self->context.window.zoom_hotkeys || !(event->state & GDK_CONTROL_MASK)) return FALSE;
  double level = webkit_web_view_get_zoom_level(self->view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      level = std::min(kZoomMax, level + kZoomStep);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      level = std::max(kZoomMin, level - kZoomStep);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      level = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(self->view, level);
  return TRUE;
}

// With the developer tools off the context menu must not offer to inspect.
gboolean Application::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                            WebKitHitTestResult*, gpointer) {
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* l = items; l;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    l = l->next;
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  return FALSE;
}

// A dead web process leaves the view blank. Its calls in progress are answered nowhere
// (their replies and its channel go with it); the start page loads again in a new one.
// Each death goes to standard error (the levelled log has no sink).
void Application::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                  gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || gtk_widget_in_destruction(GTK_WIDGET(view))) return;
  self->local_commit.process_ended();
  const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const auto outcome = self->web_restarts.after_death(RestartLimit::Clock::now(), cause);
  std::fprintf(stderr, "%s\n", outcome.line.c_str());
  std::fflush(stderr);
  if (outcome.replace) {
    webkit_web_view_load_uri(view, local_url(self->context.window.url).c_str());
  } else {
    // Not from inside the view's own signal.
    g_idle_add(show_stopped_message, self);
  }
}

// The dead page's last frame never stays: the view gives way to a short local message.
gboolean Application::Impl::show_stopped_message(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->view || !self->window) return G_SOURCE_REMOVE;
  gtk_widget_destroy(GTK_WIDGET(self->view));
  self->view = nullptr;
  GtkWidget* label = gtk_label_new(kStoppedMessage);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(self->window), label);
  gtk_widget_show(label);
  return G_SOURCE_REMOVE;
}

void Application::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->local_commit.load_started();
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->local_commit.committed(uri ? uri : "");
  }
}

void Application::Impl::answer(const Reply& reply, bool ok, std::string text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  reply(ok ? kResolveMessage : kRejectMessage, owned_bytes(std::move(text)), nullptr);
}

void Application::Impl::answer(const Reply& reply, AnswerInParts parts) {
  auto valid = [](const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); };
  bool all_valid = valid(parts.skeleton);
  std::size_t total = 0;
  for (const auto& t : parts.texts) {
    all_valid = all_valid && valid(t.key) && valid(t.text);
    total += t.text.size();
  }
  if (!all_valid) {
    answer(reply, true, parts.json());
    return;
  }
  GVariantBuilder places;
  g_variant_builder_init(&places, G_VARIANT_TYPE("a(xaytt)"));
  std::vector<VelmoraTextPiece> pieces;
  pieces.reserve(parts.texts.size());
  guint64 offset = 0;
  for (const auto& t : parts.texts) {
    g_variant_builder_add(&places, "(x@aytt)", static_cast<gint64>(t.item), bytes_of(t.key), offset,
                          static_cast<guint64>(t.text.size()));
    pieces.push_back({t.text.data(), t.text.size()});
    offset += t.text.size();
  }
  GVariant* skeleton = owned_bytes(std::move(parts.skeleton));
  // Long texts go in one file, whatever their count: a packet carries few files.
  int fd = total >= VELMORA_SEALED_TEXT_MIN ? velmora_sealed_text_new_pieces(pieces.data(), pieces.size()) : -1;
  if (fd >= 0) {
    parts.texts.clear();  // their bytes are in the file now
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes fd
    reply(kResolvePartsMessage, g_variant_new("(@ay@a(xaytt)h)", skeleton, g_variant_builder_end(&places), 0), files);
    g_object_unref(files);
    return;
  }
  std::string joined;
  if (parts.texts.size() == 1) {
    joined = std::move(parts.texts[0].text);
  } else {
    joined.reserve(total);
    for (const auto& t : parts.texts) joined += t.text;
  }
  parts.texts.clear();
  reply(kResolvePartsMessage,
        g_variant_new("(@ay@a(xaytt)@ay)", skeleton, g_variant_builder_end(&places), owned_bytes(std::move(joined))),
        nullptr);
}

void Application::Impl::hand_over_channel(WebKitUserMessage* message) {
  int ends[2] = {-1, -1};
  if (channels.size() >= kMaxChannels ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(kChannelMessage, nullptr));
    return;
  }
  auto channel = std::make_shared<UiChannel>();
  channel->owner = this;
  const VelmoraChannelLimits limits{VELMORA_CALL_MAX, kMaxOwedAnswers, kMaxWaitingAnswers};
  channel->raw = velmora_channel_new(ends[0], G_VARIANT_TYPE(VELMORA_CALL_TYPE), limits, on_channel_call,
                                     on_channel_closed, channel.get());
  channels.push_back(std::move(channel));
  GUnixFDList* files = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes it
  webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(kChannelMessage, nullptr, files));
  g_object_unref(files);
}

void Application::Impl::on_channel_call(guint64 id, GVariant* message, GUnixFDList* files,
                                        VelmoraChannelRefusal refusal, gpointer data) {
  auto* channel = static_cast<UiChannel*>(data);
  auto reply = [weak = channel->weak_from_this(), id](const char* name, GVariant* params, GUnixFDList* reply_files) {
    GVariant* packet = g_variant_ref_sink(g_variant_new("(sv)", name, params));
    if (auto c = weak.lock()) velmora_channel_send(c->raw, id, packet, reply_files);
    g_variant_unref(packet);
  };
  // A packet refused unread gets its own answer; the channel and its other calls go on.
  if (refusal != VELMORA_CHANNEL_ACCEPTED) {
    answer(reply, false, refusal == VELMORA_CHANNEL_TOO_LONG ? VELMORA_CALL_TOO_LONG : "\"malformed IPC message\"");
    return;
  }
  channel->owner->handle_invoke(message, files, std::move(reply), false);
  g_variant_unref(message);
  g_object_unref(files);
}

// The web process went away (or its socket broke); its calls in progress are answered
// nowhere.
void Application::Impl::on_channel_closed(gpointer data) {
  auto* channel = static_cast<UiChannel*>(data);
  auto& all = channel->owner->channels;
  std::erase_if(all, [channel](const auto& c) { return c.get() == channel; });
}

gboolean Application::Impl::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kChannelMessage) == 0) {
    self->hand_over_channel(message);
    return TRUE;
  }
  if (g_strcmp0(name, kInvokeMessage) != 0) return FALSE;
  // The reply must go out on the main thread; the channel may be answered elsewhere.
  std::shared_ptr<WebKitUserMessage> held(WEBKIT_USER_MESSAGE(g_object_ref(message)), GObjectUnref<WebKitUserMessage>());
  Reply reply = [held](const char* reply_name, GVariant* params, GUnixFDList* files) {
    webkit_user_message_send_reply(held.get(), files ? webkit_user_message_new_with_fd_list(reply_name, params, files)
                                                     : webkit_user_message_new(reply_name, params));
  };
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(VELMORA_CALL_TYPE))) {
    answer(reply, false, "\"malformed IPC message\"");
    return TRUE;
  }
  // The extension never sends a longer call; one that comes anyway is refused unread, as
  // on the channel, rather than parsed into copies of itself.
  if (message_bytes(params) > VELMORA_CALL_MAX) {
    answer(reply, false, VELMORA_CALL_TOO_LONG);
    return TRUE;
  }
  self->handle_invoke(params, webkit_user_message_get_fd_list(message), std::move(reply), true);
  return TRUE;
}

void Application::Impl::handle_invoke(GVariant* params, GUnixFDList* files, Reply reply, bool in_load_order) {
  // Before the check only the name and the document's identity are read; the body is
  // taken as a view, and the texts sent apart are only counted.
  GVariant* name = g_variant_get_child_value(params, VELMORA_CALL_NAME);
  GVariant* document = g_variant_get_child_value(params, VELMORA_CALL_DOCUMENT);
  const char* document_uri = g_variant_get_string(document, nullptr);
  gboolean current = FALSE;
  gboolean raw = FALSE;
  g_variant_get_child(params, VELMORA_CALL_CURRENT, "b", &current);
  g_variant_get_child(params, VELMORA_CALL_RAW, "b", &raw);
  GVariant* body = g_variant_get_child_value(params, VELMORA_CALL_BODY);
  gsize name_size = 0;
  const auto* name_bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(name, &name_size, 1));
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(body, &size, 1));
  // The body is read in place, inside the message's own buffer.
  std::shared_ptr<GVariant> body_owner(body, g_variant_unref);

  IncomingCall call;
  call.name = {{name_bytes, name_size}, std::shared_ptr<GVariant>(name, g_variant_unref)};
  call.from_current_document = current;
  // The web process's word alone never makes a call local.
  call.origin.local = is_local_url(document_uri) && in_load_order && local_commit.vouches_for_local();
  call.origin.url = document_uri;
  g_variant_unref(document);
  call.origin.window_label = context.window.label;
  call.origin.webview_label = context.window.label;
  call.raw_bytes = raw;
  if (size > 0) call.body = {{bytes, size}, std::move(body_owner)};
  auto texts = std::make_shared<const TextsApart>(params, files, file_budget(params));
  call.unread_texts = texts->count();
  call.read_texts = [texts](IncomingCall& c) { texts->read_into(c); };

  // Answers go out on the main thread; the call may be answered elsewhere.
  auto shared_reply = std::make_shared<const Reply>(std::move(reply));
  AppHandle handle(shared);
  call.answer = AnswerChannel(
      [shared_reply, handle](bool ok, std::string text) {
        handle.run_on_main(
            [shared_reply, ok, text = std::move(text)]() mutable { answer(*shared_reply, ok, std::move(text)); });
      },
      [shared_reply, handle](AnswerInParts parts) {
        handle.run_on_main([shared_reply, parts = std::move(parts)]() mutable { answer(*shared_reply, std::move(parts)); });
      });
  std::size_t call_bytes = message_bytes(params);
  for (gint i = 0, n = files ? g_unix_fd_list_get_length(files) : 0; i < n; ++i) {
    struct stat st;
    if (fstat(g_unix_fd_list_peek_fds(files, nullptr)[i], &st) == 0 && st.st_size > 0)
      call_bytes += static_cast<std::size_t>(st.st_size);
  }
  route_call(std::move(call), context.permissions, core, handler, shared->state);
  // The heap keeps freed blocks for the next call (see run); after a call this large it
  // gives them back.
  if (call_bytes >= kTrimAfter) malloc_trim(0);
}

std::expected<void, std::string> Application::Impl::create_window() {
  const WindowSettings& ws = context.window;

  WebKitWebContext* web_context = webkit_web_context_new();
  std::string ext_dir = web_extension_dir();
  if (ext_dir.empty()) return std::unexpected(std::string("cannot locate the program file"));
  webkit_web_context_set_web_extensions_directory(web_context, ext_dir.c_str());
  // Web content runs confined, as it does in the platform web views elsewhere.
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  register_local_scheme(web_context, &context.assets);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& source : context.scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, ws.devtools);
  // A document that leaves its frame never comes back, so a bridge function that went
  // stale with it stays refused.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // ws.background_throttling has no counterpart: WebKitGTK offers no switch for the
  // throttling of hidden pages.

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);  // the view holds it

  GdkRGBA background = to_gdk(ws.background);
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_message), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (!ws.devtools) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ws.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
  if (ws.min_width > 0 || ws.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = ws.min_width;
    hints.min_height = ws.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (ws.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (context.icon && context.icon->width > 0 &&
      context.icon->rgba.size() == static_cast<std::size_t>(context.icon->width) * context.icon->height * 4) {
    GBytes* pixels = g_bytes_new(context.icon->rgba.data(), context.icon->rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, context.icon->width,
                                                context.icon->height, context.icon->width * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // The window's own background, seen before the web view paints and behind it.
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", ws.background.r,
                ws.background.g, ws.background.b, ws.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

Application::Application() : impl_(std::make_unique<Impl>()) {}
Application::~Application() = default;

void Application::register_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }
void Application::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }
void Application::set_setup(SetupHook hook) { impl_->setup = std::move(hook); }
ManagedState& Application::state() { return impl_->shared->state; }
AppHandle Application::handle() { return AppHandle(impl_->shared); }
const Context& Application::context() const { return impl_->context; }

std::expected<int, std::string> Application::run(Context context) {
  Impl& impl = *impl_;
  impl.context = std::move(context);
  impl.shared->package = impl.context.package;
  impl.shared->quit = [] { gtk_main_quit(); };

  g_set_prgname(impl.context.package.identifier.c_str());
  g_set_application_name(impl.context.package.name.c_str());
  // A call may carry a text of several MiB, copied a few times on its way. Blocks that
  // size stay in the heap once freed, for the next call, rather than going back to the
  // system and being faulted in again page by page (costly on virtual machines). A call
  // of kTrimAfter or more gives them back once handled.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("GtkInit(\"cannot open display\")"));

  for (auto& plugin : impl.plugins) {
    if (auto built = plugin->build(*this); !built) return std::unexpected(built.error());
  }
  impl.shared->state.manage(std::make_unique<PathResolver>(impl.context.package.identifier));

  WindowAccess access{[&impl] { return std::string(gtk_window_get_title(GTK_WINDOW(impl.window))); }};
  impl.core = make_core_commands(impl.context.package, std::move(access));

  if (auto created = impl.create_window(); !created) fatal_setup(created.error());

  // The web view begins to load its start page before setup, so that its web process
  // starts (sandbox and all) while the store opens. No page's call can be served before
  // setup has finished: calls arrive through the loop, which runs only afterwards.
  // The sandbox hands the web process a filtered session bus and aborts this whole
  // process when it cannot (a stale address after a new login, a session without a
  // bus), so without a bus the web view starts nothing yet: the credential store needs
  // the bus too, and setup then fails with its own message.
  const std::string start_url = local_url(impl.context.window.url);
  auto bus = reach_session_bus();
  if (bus) webkit_web_view_load_uri(impl.view, start_url.c_str());
  if (impl.setup) {
    if (auto done = impl.setup(*this); !done) {
      end_child_processes();
      fatal_setup("error encountered during setup hook: " + done.error());
    }
  }
  if (!bus) {
    // Setup did without it, or the bus came up meanwhile: the web view starts only on a
    // bus that answers now; without one, start-up ends as a failed setup does.
    bus = reach_session_bus();
    if (!bus) {
      end_child_processes();
      fatal_setup("the session bus cannot be reached: " + bus.error());
    }
    webkit_web_view_load_uri(impl.view, start_url.c_str());
  }
  bus->reset();

  gtk_main();
  return impl.shared->exit_code.load();
}

}  // namespace velmora::framework
