#include "framework/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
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

TEST(ChannelPacketTest, CarriesBytesAndDescriptorsOrDropsWhatIsCutShort) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string packet = "0123456789abcdef and more";
  ASSERT_EQ(velmora_packet_send(p.a, packet.data(), packet.size(), pipe_fds, 2), VELMORA_PACKET_SENT);
  char buf[64];
  int fds[VELMORA_PACKET_MAX_FDS];
  int n_fds = 0;
  ASSERT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds), static_cast<ssize_t>(packet.size()));
  EXPECT_EQ(std::string(buf, packet.size()), packet);
  ASSERT_EQ(n_fds, 2);
  // The descriptors arrived as new ones for the same pipe.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  close(fds[0]);
  close(fds[1]);

  // Longer than the receiver's buffer: dropped whole, its descriptors closed.
  ASSERT_EQ(velmora_packet_send(p.a, packet.data(), packet.size(), pipe_fds, 1), VELMORA_PACKET_SENT);
  const auto open_before = open_descriptors();
  EXPECT_EQ(velmora_packet_receive(p.b, buf, 8, fds, &n_fds), VELMORA_PACKET_CUT);
  EXPECT_EQ(n_fds, 0);
  EXPECT_EQ(open_descriptors(), open_before);
  EXPECT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds), VELMORA_PACKET_NONE);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  close(p.a);
  p.a = -1;
  EXPECT_EQ(velmora_packet_receive(p.b, buf, sizeof buf, fds, &n_fds), VELMORA_PACKET_CLOSED);
}

// Both ends of a channel in this process, served by the default main context.
struct Ends {
  struct Received {
    guint64 id;
    std::string text;
    std::vector<std::string> files;
  };
  std::vector<Received> got;
  int closed = 0;

  static void on_receive(guint64 id, GVariant* message, GUnixFDList* files, gpointer data) {
    auto* self = static_cast<Ends*>(data);
    const char* text = nullptr;
    g_variant_get(message, "(&s)", &text);
    Received r{id, text, {}};
    for (int i = 0; i < g_unix_fd_list_get_length(files); ++i) {
      int fd = g_unix_fd_list_get(files, i, nullptr);
      std::size_t size = 0;
      const char* error = nullptr;
      const void* data_bytes = velmora_sealed_text_map(fd, 1 << 24, &size, &error);
      r.files.push_back(data_bytes ? std::string(static_cast<const char*>(data_bytes), size) : "<unreadable>");
      velmora_sealed_text_unmap(data_bytes, size);
      close(fd);
    }
    self->got.push_back(std::move(r));
    g_variant_unref(message);
    g_object_unref(files);
  }
  static void on_closed(gpointer data) { ++static_cast<Ends*>(data)->closed; }
};

void spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(100);
}

GUnixFDList* files_of(const std::string& text) {
  int fd = velmora_sealed_text_new(text.data(), text.size());
  return g_unix_fd_list_new_from_array(&fd, 1);
}

TEST(ChannelTest, MessagesArriveWholeAndInOrderShortOrLong) {
  Pair p;
  Ends sender, receiver;
  VelmoraChannel* a = velmora_channel_new(p.a, G_VARIANT_TYPE("(s)"), 1 << 30, Ends::on_receive, Ends::on_closed, &sender);
  VelmoraChannel* b =
      velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), 1 << 30, Ends::on_receive, Ends::on_closed, &receiver);
  p.a = p.b = -1;
  // Longer than a packet: the message travels in a sealed file of its own.
  const std::string long_text(200000, 'L');
  // More than the socket holds at once: the rest waits for the reader, in order.
  const int kMany = 400;
  GUnixFDList* files = files_of("beside");
  ASSERT_TRUE(velmora_channel_send(a, 7, g_variant_new("(s)", "short"), files));
  g_object_unref(files);
  ASSERT_TRUE(velmora_channel_send(a, 8, g_variant_new("(s)", long_text.c_str()), nullptr));
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(velmora_channel_send(a, 100 + i, g_variant_new("(s)", std::string(4000, 'a' + i % 26).c_str()), nullptr));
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
    ASSERT_EQ(receiver.got[2 + i].id, 100u + i);
    ASSERT_EQ(receiver.got[2 + i].text, std::string(4000, 'a' + i % 26));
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

// What a broken or hostile peer might send: each ends the channel, and nothing of it is
// delivered.
TEST(ChannelTest, WhatIsNotAPacketOfOursEndsTheChannel) {
  struct Case {
    const char* what;
    std::string bytes;
    bool with_file;
    bool sealed;
  } cases[] = {
      {"shorter than a header", "abc", false, false},
      {"unknown kind", std::string(8, '\0') + '\x07' + std::string(7, '\0'), false, false},
      {"message in a file, no file", std::string(8, '\0') + '\x01' + std::string(7, '\0'), false, false},
      {"message in a file that is not sealed", std::string(8, '\0') + '\x01' + std::string(7, '\0'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    Ends receiver;
    VelmoraChannel* b =
        velmora_channel_new(p.b, G_VARIANT_TYPE("(s)"), 1 << 20, Ends::on_receive, Ends::on_closed, &receiver);
    p.b = -1;
    int file = -1;
    if (c.with_file) {
      file = c.sealed ? velmora_sealed_text_new("x", 1) : memfd_create("t", MFD_CLOEXEC);
    }
    ASSERT_EQ(velmora_packet_send(p.a, c.bytes.data(), c.bytes.size(), &file, file >= 0 ? 1 : 0), VELMORA_PACKET_SENT);
    if (file >= 0) close(file);
    spin_until([&] { return receiver.closed > 0; });
    EXPECT_EQ(receiver.closed, 1);
    EXPECT_TRUE(receiver.got.empty());
    velmora_channel_free(b);
  }
}

TEST(ChannelTest, APeerThatStopsReadingEndsTheChannelOnceTooMuchWaits) {
  Pair p;
  Ends sender;
  VelmoraChannel* a = velmora_channel_new(p.a, G_VARIANT_TYPE("(s)"), 1 << 20, Ends::on_receive, Ends::on_closed, &sender);
  p.a = -1;
  const std::string chunk(30000, 'z');
  int sent = 0;
  while (velmora_channel_send(a, 1, g_variant_new("(s)", chunk.c_str()), nullptr) && sent < 1000) ++sent;
  EXPECT_LT(sent, 1000);
  EXPECT_EQ(sender.closed, 1);
  EXPECT_FALSE(velmora_channel_is_open(a));
  velmora_channel_free(a);
}

}  // namespace
