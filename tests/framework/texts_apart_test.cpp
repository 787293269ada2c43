#include "framework/texts_apart.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/call_wire.h"
#include "framework/sealed_text.h"
#include "platform/utf8.hpp"

namespace velmora::framework {
namespace {

// The lists of a call's texts as they travel (call_wire.h), set one by one.
struct Lists {
  std::string inline_bytes;
  std::vector<guint32> inline_lengths;
  std::string file_keys;
  std::vector<guint32> file_key_lengths;
  std::vector<gint32> file_indexes;

  Lists& text(const std::string& key, const std::string& text) {
    inline_bytes += key + text;
    inline_lengths.insert(inline_lengths.end(), {guint32(key.size()), guint32(text.size())});
    return *this;
  }
  Lists& file(const std::string& key, gint32 index) {
    file_keys += key;
    file_key_lengths.push_back(guint32(key.size()));
    file_indexes.push_back(index);
    return *this;
  }
};

GVariant* bytes(const std::string& s) { return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1); }

// A whole call message, read back as the UI process reads one: not trusted.
GVariant* message(const Lists& l) {
  GVariant* built = g_variant_ref_sink(g_variant_new(
      "(@aysbb@ay@ay@au@ay@au@ah)", bytes("desktop_cache_put"), "https://planner.example/desktop", TRUE, FALSE,
      bytes(R"({"payload":""})"), bytes(l.inline_bytes),
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, l.inline_lengths.data(), l.inline_lengths.size(), 4),
      bytes(l.file_keys),
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, l.file_key_lengths.data(), l.file_key_lengths.size(), 4),
      g_variant_new_fixed_array(G_VARIANT_TYPE_HANDLE, l.file_indexes.data(), l.file_indexes.size(), 4)));
  EXPECT_TRUE(g_variant_is_of_type(built, G_VARIANT_TYPE(VELMORA_CALL_TYPE)));
  GBytes* data = g_variant_get_data_as_bytes(built);
  GVariant* untrusted = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(VELMORA_CALL_TYPE), data, FALSE));
  g_bytes_unref(data);
  g_variant_unref(built);
  return untrusted;
}

// Reads the texts of `lists` with `files` (which it takes), after the message is gone.
IncomingCall read(const Lists& lists, GUnixFDList* files, std::size_t limit, std::size_t* count = nullptr) {
  GVariant* m = message(lists);
  TextsApart texts(m, files, limit);
  g_variant_unref(m);
  if (files) g_object_unref(files);
  if (count) *count = texts.count();
  IncomingCall call;
  texts.read_into(call);
  return call;
}

TEST(TextsApartTest, InlineTextsAndFilesAreReadInPlaceInOrder) {
  int fds[2] = {velmora_sealed_text_new("first", 5), velmora_sealed_text_new("second", 6)};
  Lists lists;
  lists.text("a", "one").text("", std::string("nul\0inside", 11)).text("empty", "").file("b", 1).file("a", 0);
  std::size_t count = 0;
  IncomingCall call = read(lists, g_unix_fd_list_new_from_array(fds, 2), 100, &count);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(call.texts_error, "");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& text : call.texts) got.emplace_back(text.key, text.text());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "one"}, {"", std::string("nul\0inside", 11)}, {"empty", ""}, {"b", "second"}, {"a", "first"}}));
}

// A hostile web process's lists that do not agree: the count is still known without
// reading, and reading rejects the call.
TEST(TextsApartTest, ListsThatDoNotMatchRejectTheCall) {
  struct Case {
    const char* what;
    Lists lists;
    std::size_t count;
  } cases[] = {
      {"odd count of inline lengths", {"keytext", {3, 4, 0}, "", {}, {}}, 2},
      {"inline lengths past the bytes", {"keytext", {3, 5}, "", {}, {}}, 1},
      {"inline lengths short of the bytes", {"keytext", {3, 3}, "", {}, {}}, 1},
      {"lengths whose sum wraps at 2^32", {"kt", {0xffffffffu, 3}, "", {}, {}}, 1},
      {"more file keys than files", {"", {}, "ab", {1, 1}, {0}}, 1},
      {"more files than file keys", {"", {}, "a", {1}, {0, 0}}, 2},
      {"file keys past their bytes", {"", {}, "a", {2}, {0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = velmora_sealed_text_new("t", 1);
    std::size_t count = 0;
    IncomingCall call = read(c.lists, g_unix_fd_list_new_from_array(&fd, 1), 100, &count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(call.texts_error, "texts sent apart that do not match their lengths");
    EXPECT_TRUE(call.texts.empty());
  }
}

// What a hostile web process might send: indexes that name no file, files that are
// not sealed texts, texts over the limit. Each rejects the call and names the member.
TEST(TextsApartTest, FilesThatAreNoSealedTextRejectTheCall) {
  struct Case {
    const char* what;
    gint32 index;
    bool with_files;
    const char* error;
  } cases[] = {
      {"index past the files", 3, true, "no such file"}, {"negative index", -1, true, "no such file"},
      {"no files at all", 0, false, "no such file"},     {"a file that is not sealed", 1, true, "not a sealed text"},
      {"longer than allowed", 2, true, "text too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A short sealed text, a plain memory file, a sealed text over the limit of 9.
    int fds[3] = {velmora_sealed_text_new("0123", 4), memfd_create("plain", MFD_CLOEXEC),
                  velmora_sealed_text_new("0123456789", 10)};
    GUnixFDList* files = nullptr;
    if (c.with_files)
      files = g_unix_fd_list_new_from_array(fds, 3);
    else
      for (int fd : fds) close(fd);
    IncomingCall call = read(Lists{}.file("ok", 0).file("m", c.index).file("after", 0), files, 9);
    EXPECT_EQ(call.texts_error, c.with_files ? std::string("the text of member m: ") + c.error
                                             : std::string("the text of member ok: ") + c.error);
    // Reading stops at the first failure.
    for (const auto& [key, bytes] : call.texts) EXPECT_NE(key, "after");
  }
}

// The limit holds for the files of a call together, each one within it or not.
TEST(TextsApartTest, TheFilesOfACallShareOneLimit) {
  for (std::size_t limit : {9, 8}) {
    SCOPED_TRACE(limit);
    int fds[2] = {velmora_sealed_text_new("0123", 4), velmora_sealed_text_new("45678", 5)};
    IncomingCall call = read(Lists{}.file("a", 0).file("b", 1), g_unix_fd_list_new_from_array(fds, 2), limit);
    EXPECT_EQ(call.texts_error, limit == 9 ? "" : "the text of member b: text too long");
    EXPECT_EQ(call.texts.size(), limit == 9 ? 2u : 1u);
  }
}

// A member's key may be as long as the call: the rejection names it by its head.
TEST(TextsApartTest, ALongKeyIsNamedByItsHead) {
  const std::string key(platform::kMaxQuotedBytes * 4, 'k');
  IncomingCall call = read(Lists{}.file(key, 0), nullptr, 9);
  EXPECT_EQ(call.texts_error, "the text of member " + platform::quoted(key) + ": no such file");
  EXPECT_LT(call.texts_error.size(), platform::kMaxQuotedBytes + 64);
}

}  // namespace
}  // namespace velmora::framework
