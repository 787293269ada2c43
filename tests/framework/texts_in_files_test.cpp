#include "framework/texts_in_files.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "framework/sealed_text.h"
#include "platform/utf8.hpp"

namespace velmora::framework {
namespace {

GVariant* pairs_of(std::initializer_list<std::pair<const char*, gint32>> items) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ayh)"));
  for (const auto& [key, index] : items)
    g_variant_builder_add(&b, "(@ayh)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key, strlen(key), 1), index);
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

std::string text_of(const ArrivedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.view.data()), bytes.view.size());
}

TEST(TextsInFilesTest, EachPairReadsItsOwnFileInPlace) {
  int fds[2] = {velmora_sealed_text_new("first", 5), velmora_sealed_text_new("second", 6)};
  GUnixFDList* files = g_unix_fd_list_new_from_array(fds, 2);
  GVariant* pairs = pairs_of({{"b", 1}, {"a", 0}});
  IncomingCall call;
  read_texts_in_files(pairs, files, 100, call);
  EXPECT_EQ(call.texts_error, "");
  ASSERT_EQ(call.texts.size(), 2u);
  EXPECT_EQ(call.texts[0].first, "b");
  EXPECT_EQ(text_of(call.texts[0].second), "second");
  EXPECT_EQ(call.texts[1].first, "a");
  EXPECT_EQ(text_of(call.texts[1].second), "first");
  g_variant_unref(pairs);
  g_object_unref(files);
}

// What a hostile web process might send: indexes that name no file, files that are
// not sealed texts, texts over the limit. Each rejects the call and names the member.
TEST(TextsInFilesTest, PairsThatNameNoSealedTextRejectTheCall) {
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
    GVariant* pairs = pairs_of({{"ok", 0}, {"m", c.index}, {"after", 0}});
    IncomingCall call;
    read_texts_in_files(pairs, files, 9, call);
    EXPECT_EQ(call.texts_error, c.with_files ? std::string("the text of member m: ") + c.error
                                             : std::string("the text of member ok: ") + c.error);
    // Reading stops at the first failure.
    for (const auto& [key, bytes] : call.texts) EXPECT_NE(key, "after");
    g_variant_unref(pairs);
    if (files) g_object_unref(files);
  }
}

// The limit holds for the files of a call together, each one within it or not.
TEST(TextsInFilesTest, TheFilesOfACallShareOneLimit) {
  int fds[2] = {velmora_sealed_text_new("0123", 4), velmora_sealed_text_new("45678", 5)};
  GUnixFDList* files = g_unix_fd_list_new_from_array(fds, 2);
  GVariant* pairs = pairs_of({{"a", 0}, {"b", 1}});
  for (std::size_t limit : {9, 8}) {
    SCOPED_TRACE(limit);
    IncomingCall call;
    read_texts_in_files(pairs, files, limit, call);
    EXPECT_EQ(call.texts_error, limit == 9 ? "" : "the text of member b: text too long");
    EXPECT_EQ(call.texts.size(), limit == 9 ? 2u : 1u);
  }
  g_variant_unref(pairs);
  g_object_unref(files);
}

// A member's key may be as long as the call: the rejection names it by its head.
TEST(TextsInFilesTest, ALongKeyIsNamedByItsHead) {
  const std::string key(platform::kMaxQuotedBytes * 4, 'k');
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ayh)"));
  g_variant_builder_add(&b, "(@ayh)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key.data(), key.size(), 1), 0);
  GVariant* pairs = g_variant_ref_sink(g_variant_builder_end(&b));
  IncomingCall call;
  read_texts_in_files(pairs, nullptr, 9, call);
  EXPECT_EQ(call.texts_error, "the text of member " + platform::quoted(key) + ": no such file");
  EXPECT_LT(call.texts_error.size(), platform::kMaxQuotedBytes + 64);
  g_variant_unref(pairs);
}

}  // namespace
}  // namespace velmora::framework
