#include "framework/texts_apart.hpp"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "framework/call_wire.h"
#include "framework/sealed_text.h"
#include "platform/utf8.hpp"

namespace velmora::framework {
namespace {

// A list of fixed-size items, read in place. A serialised list whose size is no whole
// number of items holds none (GVariant's normal form).
template <class T>
std::span<const T> items(GVariant* list) {
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(list, &n, sizeof(T));
  return n ? std::span<const T>(static_cast<const T*>(data), n) : std::span<const T>();
}

// Whether `lengths` cut exactly `size` bytes into pieces.
bool cuts_exactly(std::span<const guint32> lengths, std::size_t size) {
  std::uint64_t total = 0;  // at most 2^32 lengths of less than 2^32 each
  for (guint32 length : lengths) total += length;
  return total == size;
}

constexpr const char* kMismatch = "texts sent apart that do not match their lengths";

}  // namespace

TextsApart::TextsApart(GVariant* call, GUnixFDList* files, std::size_t max_file_bytes)
    : inline_bytes_(g_variant_get_child_value(call, VELMORA_CALL_INLINE_BYTES)),
      inline_lengths_(g_variant_get_child_value(call, VELMORA_CALL_INLINE_LENGTHS)),
      file_keys_(g_variant_get_child_value(call, VELMORA_CALL_FILE_KEYS)),
      file_key_lengths_(g_variant_get_child_value(call, VELMORA_CALL_FILE_KEY_LENGTHS)),
      file_indexes_(g_variant_get_child_value(call, VELMORA_CALL_FILE_INDEXES)),
      files_(files ? G_UNIX_FD_LIST(g_object_ref(files)) : nullptr),
      max_file_bytes_(max_file_bytes) {}

TextsApart::~TextsApart() {
  for (GVariant* v : {inline_bytes_, inline_lengths_, file_keys_, file_key_lengths_, file_indexes_}) g_variant_unref(v);
  if (files_) g_object_unref(files_);
}

std::size_t TextsApart::count() const {
  // An odd count of lengths still counts its last key: the list is refused when read.
  return (items<guint32>(inline_lengths_).size() + 1) / 2 + items<gint32>(file_indexes_).size();
}

void TextsApart::read_into(IncomingCall& call) const {
  const auto bytes = items<std::uint8_t>(inline_bytes_);
  const auto lengths = items<guint32>(inline_lengths_);
  const auto keys = items<std::uint8_t>(file_keys_);
  const auto key_lengths = items<guint32>(file_key_lengths_);
  const auto indexes = items<gint32>(file_indexes_);
  if (lengths.size() % 2 != 0 || !cuts_exactly(lengths, bytes.size()) || key_lengths.size() != indexes.size() ||
      !cuts_exactly(key_lengths, keys.size())) {
    call.texts_error = kMismatch;
    return;
  }
  call.texts.reserve(call.texts.size() + lengths.size() / 2 + indexes.size());

  // The inline texts, keys included, are read inside the one list of bytes that holds them all.
  const auto* at = reinterpret_cast<const char*>(bytes.data());
  for (std::size_t i = 0; i < lengths.size(); i += 2) {
    const std::string_view key(at, lengths[i]);
    at += lengths[i];
    call.texts.push_back({key, {reinterpret_cast<const std::uint8_t*>(at), lengths[i + 1]}});
    at += lengths[i + 1];
  }
  if (!lengths.empty())
    call.text_owners.emplace_back(SIZE_MAX, std::shared_ptr<GVariant>(g_variant_ref(inline_bytes_), g_variant_unref));
  // The keys of the texts in files, inside their list.
  if (!indexes.empty())
    call.text_owners.emplace_back(SIZE_MAX, std::shared_ptr<GVariant>(g_variant_ref(file_keys_), g_variant_unref));

  std::size_t budget = max_file_bytes_;
  const auto* key_at = reinterpret_cast<const char*>(keys.data());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const std::string_view member(key_at, key_lengths[i]);
    key_at += key_lengths[i];
    const gint32 index = indexes[i];
    const char* error = "no such file";
    const bool listed = files_ && index >= 0 && index < g_unix_fd_list_get_length(files_);
    int fd = listed ? g_unix_fd_list_get(files_, index, nullptr) : -1;
    const void* data = nullptr;
    std::size_t size = 0;
    if (fd >= 0) {
      data = velmora_sealed_text_map(fd, budget, &size, &error);
      ::close(fd);
      if (data) budget -= size;
    }
    if (!data) {
      call.texts_error = "the text of member " + platform::quoted(member) + ": " + error;
      return;
    }
    std::shared_ptr<const void> mapping(data, [size](const void* p) { velmora_sealed_text_unmap(p, size); });
    call.texts.push_back({member, {static_cast<const std::uint8_t*>(data), size}});
    call.text_owners.emplace_back(call.texts.size() - 1, std::move(mapping));
  }
}

}  // namespace velmora::framework
