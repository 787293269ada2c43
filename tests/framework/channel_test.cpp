#include "framework/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/channel_packet.h"
#include "framework/sealed_text.h"

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    a = ends[0];
    b = ends[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// This process's resident shared memory (memory files it has touched), in KiB.
long rss_shmem_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssShmem:", 0) == 0) return std::stol(line.substr(9));
  }
  return -1;
}

std::string header(guint64 id, guint8 kind) {
  std::string h(VELMORA_PACKET_HEADER, '\0');
  velmora_packet_header(reinterpret_cast<std::uint8_t*>(h.data()), id, kind);
  return h;
}

// What a hostile peer writes: any bytes, any number of descriptors.
void send_raw(int sock, const std::string& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A sealed memory file of `size` bytes of which only the first `written` hold data.
int sealed_file(std::size_t size, std::size_t written) {
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const std::string chunk(1 << 16, 'w');
  for (std::size_t at = 0; at < written; at += chunk.size())
    EXPECT_GT(pwrite(fd, chunk.data(), std::min(chunk.size(), written - at), static_cast<off_t>(at)), 0);
  EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  return fd;
}

TEST(ChannelPacketTest, CarriesBytesAndDescriptorsOrDropsWhatIsCutShort) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string packet = "0123456789abcdef and more";
  ASSERT_EQ(velmora_packet_send(p.a, packet.data(), packet.size(), pipe_fds, 2), VELMORA_PACKET_SENT);
  char buf[64];
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds = 0;
  int cut = 0;
  ASSERT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds, &cut), static_cast<ssize_t>(packet.size()));
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(std::string(buf, packet.size()), packet);
  ASSERT_EQ(n_fds, 2);
  // The descriptors arrived as new ones for the same pipe.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  close(fds[0]);
  close(fds[1]);

  // Longer than the receiver's buffer: cut, its descriptors closed, its first bytes kept.
  ASSERT_EQ(velmora_packet_send(p.a, packet.data(), packet.size(), pipe_fds, 1), VELMORA_PACKET_SENT);
  const auto open_before = open_descriptors();
  EXPECT_EQ(velmora_packet_receive(p.b, buf, 8, fds, &n_fds, &cut), 8);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(std::string(buf, 8), packet.substr(0, 8));
  EXPECT_EQ(n_fds, 0);
  EXPECT_EQ(open_descriptors(), open_before);
  EXPECT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds, &cut), VELMORA_PACKET_NONE);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  close(p.a);
  p.a = -1;
  EXPECT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds, &cut), VELMORA_PACKET_CLOSED);
}

// An end of a channel in this process, served by the default main context. `on_packet`
// runs for each packet received, once the channel has let go of what it closed: a
// test opens descriptors there, as another thread might at that moment.
struct Ends {
  struct Received {
    guint64 id;
    std::string text;
    std::vector<std::string> files;
    VelmoraChannelRefusal refusal;
  };
  std::vector<Received> got;
  int closed = 0;
  std::function<void()> on_packet;
  std::function<void()> while_held;  // runs while the packet's message is still held

  static void on_receive(guint64 id, GVariant* message, GUnixFDList* files, VelmoraChannelRefusal refusal,
                         gpointer data) {
    auto* self = static_cast<Ends*>(data);
    Received r{id, "", {}, refusal};
    if (self->while_held) self->while_held();
    if (message) {
      const char* text = nullptr;
      g_variant_get(message, "(&s)", &text);
      r.text = text;
      for (int i = 0; i < g_unix_fd_list_get_length(files); ++i) {
        int fd = g_unix_fd_list_get(files, i, nullptr);
        std::size_t size = 0;
        const char* error = nullptr;
        const void* data_bytes = velmora_sealed_text_map(fd, 1 << 24, &size, &error);
        r.files.push_back(data_bytes ? std::string(static_cast<const char*>(data_bytes), size) : "<unreadable>");
        velmora_sealed_text_unmap(data_bytes, size);
        close(fd);
      }
      g_variant_unref(message);
      g_object_unref(files);
    } else {
      EXPECT_EQ(files, nullptr);
    }
    self->got.push_back(std::move(r));
    if (self->on_packet) self->on_packet();
  }
  static void on_closed(gpointer data) { ++static_cast<Ends*>(data)->closed; }
};

void spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(100);
}

void spin_a_while() {
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(100);
}

GUnixFDList* files_of(const std::string& text) {
  int fd = velmora_sealed_text_new(text.data(), text.size());
  return g_unix_fd_list_new_from_array(&fd, 1);
}

// An end that only sends (as the web process's) and one that answers what it receives
// (as the UI process's).
constexpr VelmoraChannelLimits kCaller{G_MAXSIZE, 0, 0};
VelmoraChannelLimits serving(gsize max_packet, guint max_owed = 64, gsize max_waiting = 1 << 20) {
  return {max_packet, max_owed, max_waiting};
}

TEST(ChannelTest, MessagesArriveWholeAndInOrderShortOrLong) {
  Pair p;
  Ends sender, receiver;
  VelmoraChannel* a =
      velmora_channel_new(p.a, G_VARIANT_TYPE("(s)"), kCaller, Ends::on_receive, Ends::on_closed, &sender);
  VelmoraChannel* b =
      velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), kCaller, Ends::on_receive, Ends::on_closed, &receiver);
  p.a = p.b = -1;
  // Longer than a packet: the message travels in a sealed file of its own.
  const std::string long_text(200000, 'L');
  // More than the socket holds at once: the rest waits for the reader, in order, and
  // those that wait with files get them back whole when their turn comes.
  const int kMany = 400;
  GUnixFDList* files = files_of("beside");
  ASSERT_TRUE(velmora_channel_send(a, 7, g_variant_new("(s)", "short"), files));
  g_object_unref(files);
  ASSERT_TRUE(velmora_channel_send(a, 8, g_variant_new("(s)", long_text.c_str()), nullptr));
  for (int i = 0; i < kMany; ++i) {
    GUnixFDList* beside = i % 10 == 0 ? files_of("file " + std::to_string(i)) : nullptr;
    const std::string text = i % 100 == 50 ? long_text + std::to_string(i) : std::string(4000, 'a' + i % 26);
    ASSERT_TRUE(velmora_channel_send(a, 100 + i, g_variant_new("(s)", text.c_str()), beside));
    if (beside) g_object_unref(beside);
  }
  spin_until([&] { return receiver.got.size() == 2 + kMany; });
  ASSERT_EQ(receiver.got.size(), 2u + kMany);
  EXPECT_EQ(receiver.got[0].id, 7u);
  EXPECT_EQ(receiver.got[0].text, "short");
  EXPECT_EQ(receiver.got[0].files, std::vector<std::string>{"beside"});
  EXPECT_EQ(receiver.got[1].id, 8u);
  EXPECT_EQ(receiver.got[1].text, long_text);
  EXPECT_TRUE(receiver.got[1].files.empty());
  for (int i = 0; i < kMany; ++i) {
    const auto& r = receiver.got[2 + i];
    ASSERT_EQ(r.id, 100u + i);
    ASSERT_EQ(r.refusal, VELMORA_CHANNEL_ACCEPTED);
    ASSERT_EQ(r.text, i % 100 == 50 ? long_text + std::to_string(i) : std::string(4000, 'a' + i % 26));
    ASSERT_EQ(r.files,
              i % 10 == 0 ? std::vector<std::string>{"file " + std::to_string(i)} : std::vector<std::string>{});
  }
  EXPECT_EQ(sender.closed + receiver.closed, 0);

  // One end going away ends the other.
  velmora_channel_free(a);
  spin_until([&] { return receiver.closed > 0; });
  EXPECT_EQ(receiver.closed, 1);
  EXPECT_FALSE(velmora_channel_is_open(b));
  EXPECT_FALSE(velmora_channel_send(b, 1, g_variant_new("(s)", "late"), nullptr));
  velmora_channel_free(b);
}

// What a broken or hostile peer might send. Each packet is refused on its own, under its
// own id, and the channel goes on. Every descriptor it brought is closed exactly once:
// numbers that another thread takes the moment they are free stay that thread's.
TEST(ChannelTest, EachBadPacketIsRefusedAloneAndItsDescriptorsClosedOnce) {
  constexpr gsize kLimit = 1 << 20;
  const std::string inline_message = [] {
    GVariant* v = g_variant_ref_sink(g_variant_new("(s)", "inline"));
    std::string s(static_cast<const char*>(g_variant_get_data(v)), g_variant_get_size(v));
    g_variant_unref(v);
    return s;
  }();
  const std::string in_file = header(41, VELMORA_PACKET_IN_FILE);
  struct Case {
    const char* what;
    std::string bytes;
    std::function<std::vector<int>()> fds;
    VelmoraChannelRefusal refusal;
  } cases[] = {
      {"longer than a packet", header(41, VELMORA_PACKET_INLINE) + std::string(VELMORA_PACKET_MAX + 10, 'x'),
       [] {
         return std::vector<int>{velmora_sealed_text_new("x", 1), velmora_sealed_text_new("y", 1)};
       },
       VELMORA_CHANNEL_MALFORMED},
      {"more descriptors than a packet carries", header(41, VELMORA_PACKET_INLINE) + inline_message,
       [] {
         std::vector<int> fds;
         for (int i = 0; i < VELMORA_PACKET_MAX_FDS + 6; ++i) fds.push_back(velmora_sealed_text_new("x", 1));
         return fds;
       },
       VELMORA_CHANNEL_MALFORMED},
      {"unknown kind", header(41, 7) + inline_message, [] { return std::vector<int>{velmora_sealed_text_new("x", 1)}; },
       VELMORA_CHANNEL_MALFORMED},
      {"message in a file, no file", in_file, [] { return std::vector<int>{}; }, VELMORA_CHANNEL_MALFORMED},
      {"message in a file, and bytes after the header", in_file + "junk",
       [] { return std::vector<int>{sealed_file(16, 16)}; }, VELMORA_CHANNEL_MALFORMED},
      {"message in a file that is not sealed", in_file,
       [] {
         return std::vector<int>{velmora_sealed_text_new("x", 1), memfd_create("t", MFD_CLOEXEC)};
       },
       VELMORA_CHANNEL_MALFORMED},
      {"message in a sparse sealed file", in_file, [] { return std::vector<int>{sealed_file(1 << 16, 0)}; },
       VELMORA_CHANNEL_MALFORMED},
      {"message in a file over the limit", in_file, [] { return std::vector<int>{sealed_file(kLimit, kLimit)}; },
       VELMORA_CHANNEL_TOO_LONG},
      {"files beside an inline message over the limit", header(41, VELMORA_PACKET_INLINE) + inline_message,
       [] {
         return std::vector<int>{sealed_file(kLimit / 2, kLimit / 2), sealed_file(kLimit / 2, kLimit / 2)};
       },
       VELMORA_CHANNEL_TOO_LONG},
      {"accepted, with its files handed on", header(41, VELMORA_PACKET_INLINE) + inline_message,
       [] {
         return std::vector<int>{velmora_sealed_text_new("x", 1), velmora_sealed_text_new("y", 1)};
       },
       VELMORA_CHANNEL_ACCEPTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    Ends receiver;
    VelmoraChannel* b =
        velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), serving(kLimit), Ends::on_receive, Ends::on_closed, &receiver);
    p.b = -1;
    const auto open_before = open_descriptors();
    std::vector<int> taken;
    receiver.on_packet = [&] {
      // The lowest free numbers: those the channel has just closed, if any.
      for (int i = 0; i < VELMORA_PACKET_MAX_FDS + 8; ++i) taken.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      receiver.on_packet = nullptr;
    };
    std::vector<int> fds = c.fds();
    send_raw(p.a, c.bytes, fds);
    for (int fd : fds) close(fd);
    // And an ordinary packet behind it.
    send_raw(p.a, header(42, VELMORA_PACKET_INLINE) + inline_message, {});
    spin_until([&] { return receiver.got.size() == 2; });
    ASSERT_EQ(receiver.got.size(), 2u);
    EXPECT_EQ(receiver.got[0].id, 41u);
    EXPECT_EQ(receiver.got[0].refusal, c.refusal);
    if (c.refusal == VELMORA_CHANNEL_ACCEPTED) {
      EXPECT_EQ(receiver.got[0].text, "inline");
      EXPECT_EQ(receiver.got[0].files, (std::vector<std::string>{"x", "y"}));
    }
    EXPECT_EQ(receiver.got[1].id, 42u);
    EXPECT_EQ(receiver.got[1].refusal, VELMORA_CHANNEL_ACCEPTED);
    EXPECT_EQ(receiver.got[1].text, "inline");
    EXPECT_EQ(receiver.closed, 0);
    EXPECT_TRUE(velmora_channel_is_open(b));
    for (int fd : taken) EXPECT_TRUE(is_open(fd)) << "descriptor " << fd << " closed under its new owner";
    for (int fd : taken) close(fd);
    EXPECT_EQ(open_descriptors(), open_before);
    velmora_channel_free(b);
  }
}

// A packet too short to name its call answers nobody: it is dropped, with its files.
TEST(ChannelTest, APacketWithoutAHeaderIsDroppedWithItsFiles) {
  Pair p;
  Ends receiver;
  VelmoraChannel* b =
      velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), serving(1 << 20), Ends::on_receive, Ends::on_closed, &receiver);
  p.b = -1;
  const auto open_before = open_descriptors();
  std::vector<int> fds{velmora_sealed_text_new("x", 1), velmora_sealed_text_new("y", 1)};
  send_raw(p.a, "abc", fds);
  for (int fd : fds) close(fd);
  send_raw(p.a, header(5, 9), {});
  spin_until([&] { return !receiver.got.empty(); });
  ASSERT_EQ(receiver.got.size(), 1u);
  EXPECT_EQ(receiver.got[0].id, 5u);
  EXPECT_EQ(receiver.got[0].refusal, VELMORA_CHANNEL_MALFORMED);
  EXPECT_EQ(open_descriptors(), open_before);
  EXPECT_TRUE(velmora_channel_is_open(b));
  velmora_channel_free(b);
}

// A sealed file that was only given its size costs the receiver nothing: mapped, it
// would fill with zero pages as it is read.
TEST(ChannelTest, ASparseSealedFileOfOneGibibyteCostsTheReceiverNothing) {
  Pair p;
  Ends receiver;
  VelmoraChannel* b =
      velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), serving(G_MAXSIZE), Ends::on_receive, Ends::on_closed, &receiver);
  p.b = -1;
  const long shmem_before = rss_shmem_kib();
  ASSERT_GE(shmem_before, 0);
  // Measured while the packet is in the receiver's hands, whatever became of it.
  long shmem_during = -1;
  receiver.while_held = [&] { shmem_during = rss_shmem_kib(); };
  int sparse = sealed_file(std::size_t{1} << 30, 0);
  send_raw(p.a, header(9, VELMORA_PACKET_IN_FILE), {sparse});
  close(sparse);
  spin_until([&] { return !receiver.got.empty(); });
  ASSERT_EQ(receiver.got.size(), 1u);
  EXPECT_EQ(receiver.got[0].refusal, VELMORA_CHANNEL_MALFORMED);
  EXPECT_LT(shmem_during - shmem_before, 16 * 1024);
  EXPECT_LT(rss_shmem_kib() - shmem_before, 16 * 1024);
  velmora_channel_free(b);
}

// Whatever waits to be sent holds no descriptor but those of the packet first in line,
// however many packets with files wait.
TEST(ChannelTest, PacketsWaitingWithFilesHoldNoDescriptors) {
  Pair p;
  Ends sender;
  VelmoraChannel* a =
      velmora_channel_new(p.a, G_VARIANT_TYPE("(s)"), kCaller, Ends::on_receive, Ends::on_closed, &sender);
  p.a = -1;
  const auto open_before = open_descriptors();
  const int kMany = 1000;  // more than the socket holds, and more than a process may open
  for (int i = 0; i < kMany; ++i) {
    GUnixFDList* files = files_of("text " + std::to_string(i));
    ASSERT_TRUE(velmora_channel_send(a, i, g_variant_new("(s)", "with a file"), files));
    g_object_unref(files);
  }
  EXPECT_LE(open_descriptors(), open_before + 2);
  // The peer reads at last: every packet comes with its own text.
  int next = 0;
  for (int spins = 0; next < kMany && spins < 20000; ++spins) {
    g_main_context_iteration(nullptr, FALSE);
    char buf[VELMORA_PACKET_MAX];
    int fds[VELMORA_PACKET_MAX_FDS];
    int n_fds = 0, cut = 0;
    ssize_t n;
    while ((n = velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds, &cut)) >= 0) {
      guint64 id = 0;
      guint8 kind = 0;
      velmora_packet_read_header(reinterpret_cast<std::uint8_t*>(buf), &id, &kind);
      ASSERT_EQ(id, static_cast<guint64>(next));
      ASSERT_EQ(n_fds, 1);
      std::size_t size = 0;
      const char* error = nullptr;
      const void* text = velmora_sealed_text_map(fds[0], 100, &size, &error);
      ASSERT_NE(text, nullptr) << error;
      EXPECT_EQ(std::string(static_cast<const char*>(text), size), "text " + std::to_string(next));
      velmora_sealed_text_unmap(text, size);
      close(fds[0]);
      ++next;
    }
  }
  EXPECT_EQ(next, kMany);
  EXPECT_EQ(sender.closed, 0);
  velmora_channel_free(a);
}

// Reads what waits on the raw end `sock`: the id of each packet and the text of its one
// file, if any.
std::vector<std::pair<guint64, std::string>> read_raw(int sock) {
  std::vector<std::pair<guint64, std::string>> got;
  char buf[VELMORA_PACKET_MAX];
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds = 0, cut = 0;
  while (velmora_packet_receive(sock, buf, sizeof buf, fds, &n_fds, &cut) >= 0) {
    guint64 id = 0;
    guint8 kind = 0;
    velmora_packet_read_header(reinterpret_cast<std::uint8_t*>(buf), &id, &kind);
    std::string text;
    if (n_fds == 1) {
      std::size_t size = 0;
      const char* error = nullptr;
      const void* data = velmora_sealed_text_map(fds[0], 1 << 20, &size, &error);
      text = data ? std::string(static_cast<const char*>(data), size) : "<unreadable>";
      velmora_sealed_text_unmap(data, size);
    }
    for (int k = 0; k < n_fds; ++k) close(fds[k]);
    got.emplace_back(id, text);
  }
  return got;
}

// A waiting packet whose files cannot be made when its turn comes (no descriptor left)
// waits for a later try; the channel does not end for it.
TEST(ChannelTest, APacketWhoseFilesCannotBeMadeYetGoesLater) {
  Pair p;
  Ends sender;
  VelmoraChannel* a =
      velmora_channel_new(p.a, G_VARIANT_TYPE("(s)"), kCaller, Ends::on_receive, Ends::on_closed, &sender);
  p.a = -1;
  const std::string filler(60000, 'f');
  const int kFillers = 10;  // more than the socket holds: the packets after them wait
  for (int i = 0; i < kFillers; ++i)
    ASSERT_TRUE(velmora_channel_send(a, i, g_variant_new("(s)", filler.c_str()), nullptr));
  for (int i = 0; i < 3; ++i) {
    GUnixFDList* files = files_of("text " + std::to_string(i));
    ASSERT_TRUE(velmora_channel_send(a, 100 + i, g_variant_new("(s)", "with a file"), files));
    g_object_unref(files);
  }
  // From now on no new descriptor can be opened.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<std::pair<guint64, std::string>> got;
  for (int spins = 0; spins < 400; ++spins) {
    g_main_context_iteration(nullptr, FALSE);
    for (auto& r : read_raw(p.b)) got.push_back(std::move(r));
    g_usleep(500);
  }
  const std::size_t while_none = got.size();
  const bool open_while_none = velmora_channel_is_open(a);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(while_none, static_cast<std::size_t>(kFillers));
  EXPECT_TRUE(open_while_none);
  for (int spins = 0; spins < 2000 && got.size() < kFillers + 3u; ++spins) {
    g_main_context_iteration(nullptr, FALSE);
    for (auto& r : read_raw(p.b)) got.push_back(std::move(r));
    g_usleep(500);
  }
  ASSERT_EQ(got.size(), kFillers + 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[kFillers + i].first, 100u + i);
    EXPECT_EQ(got[kFillers + i].second, "text " + std::to_string(i));
  }
  EXPECT_EQ(sender.closed, 0);
  velmora_channel_free(a);
}

// An answering end stops reading while its answers are owed or wait, and reads on once
// they have gone: a peer that stops reading is made to wait, and nothing ends.
TEST(ChannelTest, APeerThatStopsReadingIsMadeToWaitNotCutOff) {
  Pair p;
  Ends server;
  constexpr guint kOwed = 4;
  VelmoraChannel* b = velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), serving(1 << 20, kOwed, 1 << 20),
                                          Ends::on_receive, Ends::on_closed, &server);
  p.b = -1;
  GVariant* call = g_variant_ref_sink(g_variant_new("(s)", "call"));
  const std::string call_bytes(static_cast<const char*>(g_variant_get_data(call)), g_variant_get_size(call));
  g_variant_unref(call);
  const int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) send_raw(p.a, header(i, VELMORA_PACKET_INLINE) + call_bytes, {});
  // Nothing answered yet: no more calls read than may be owed.
  spin_a_while();
  EXPECT_EQ(server.got.size(), kOwed);
  // Answers to a peer that does not read: they fill the socket, then wait, and reading
  // stops with them.
  const std::string answer(50000, 'A');
  std::size_t answered = 0;
  for (int round = 0; round < 20 && answered < server.got.size(); ++round) {
    while (answered < server.got.size()) {
      ASSERT_TRUE(velmora_channel_send(b, server.got[answered].id, g_variant_new("(s)", answer.c_str()), nullptr));
      ++answered;
    }
    spin_a_while();
  }
  EXPECT_LT(server.got.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(server.closed, 0);
  EXPECT_TRUE(velmora_channel_is_open(b));

  // The peer reads again: every call is read and answered, in order.
  std::vector<guint64> answers;
  for (int spins = 0; answers.size() < static_cast<std::size_t>(kCalls) && spins < 20000; ++spins) {
    while (answered < server.got.size()) {
      ASSERT_TRUE(velmora_channel_send(b, server.got[answered].id, g_variant_new("(s)", answer.c_str()), nullptr));
      ++answered;
    }
    g_main_context_iteration(nullptr, FALSE);
    char buf[VELMORA_PACKET_MAX];
    int fds[VELMORA_PACKET_MAX_FDS];
    int n_fds = 0, cut = 0;
    while (velmora_packet_receive(p.a, buf, sizeof buf, fds, &n_fds, &cut) >= 0) {
      guint64 id = 0;
      guint8 kind = 0;
      velmora_packet_read_header(reinterpret_cast<std::uint8_t*>(buf), &id, &kind);
      answers.push_back(id);
      for (int k = 0; k < n_fds; ++k) close(fds[k]);
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], static_cast<guint64>(i));
  EXPECT_EQ(server.closed, 0);
  velmora_channel_free(b);
}

}  // namespace
