/*
 * Maps each sealed file named by a call's (key, index) pairs and appends it, with its key, to the
 * call's texts, each holding its own mapping. One shrinking byte budget covers all files; the
 * first failure records an error and stops the reading.
 */
#include "framework/texts_in_files.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "framework/sealed_text.h"
#include "platform/utf8.hpp"

namespace velmora::framework {

void read_texts_in_files(GVariant* pairs, GUnixFDList* files, std::size_t max_total, IncomingCall& call) {
  for (gsize i = 0, n = g_variant_n_children(pairs); i < n && call.texts_error.empty(); ++i) {
    GVariant* key = nullptr;
    gint32 index = -1;
    g_variant_get_child(pairs, i, "(@ayh)", &key, &index);
    gsize key_size = 0;
    const auto* key_bytes = static_cast<const char*>(g_variant_get_fixed_array(key, &key_size, 1));
    std::string member(key_bytes ? key_bytes : "", key_size);
    g_variant_unref(key);
    const char* error = "no such file";
    // An index outside the list, or no list at all, leaves fd at -1 and the error at "no such
    // file".
    int fd = files && index >= 0 && index < g_unix_fd_list_get_length(files) ? g_unix_fd_list_get(files, index, nullptr)
                                                                             : -1;
    const void* data = nullptr;
    std::size_t size = 0;
    if (fd >= 0) {
      data = velmora_sealed_text_map(fd, max_total, &size, &error);
      ::close(fd);
      // The budget is what remains: with 300 KiB, a first file of 200 KiB leaves at most 100 KiB
      // for the rest.
      if (data) max_total -= size;
    }
    if (!data) {
      call.texts_error = "the text of member " + platform::quoted(member) + ": " + error;
      return;
    }
    // The mapping is released, with its size, when the last holder of these bytes goes.
    std::shared_ptr<const void> mapping(data, [size](const void* p) { velmora_sealed_text_unmap(p, size); });
    call.texts.emplace_back(std::move(member),
                            ArrivedBytes{{static_cast<const std::uint8_t*>(data), size}, std::move(mapping)});
  }
}

}  // namespace velmora::framework
