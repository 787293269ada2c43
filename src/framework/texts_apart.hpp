// The texts that a call from a web process carries apart from its body (call_wire.h),
// counted before the permission check and read only after it.
#pragma once

#include <gio/gunixfdlist.h>
#include <glib.h>

#include <cstddef>

#include "framework/bridge.hpp"

namespace velmora::framework {

class TextsApart {
 public:
  // `call`: a message of VELMORA_CALL_TYPE, trusted or not; `files`: its files, or null.
  // Both are held until this is gone. The sealed files read hold at most
  // `max_file_bytes` together.
  TextsApart(GVariant* call, GUnixFDList* files, std::size_t max_file_bytes);
  ~TextsApart();
  TextsApart(const TextsApart&) = delete;
  TextsApart& operator=(const TextsApart&) = delete;

  // How many texts the call carries, by its lists' sizes alone; none is read.
  std::size_t count() const;

  // Appends the texts to `call.texts`, the inline ones first, each read in place, in
  // time linear in their count and bytes. The first that cannot be read (lists that do
  // not match, a file that is not a sealed text, files over the limit) sets
  // `call.texts_error` and ends the reading.
  void read_into(IncomingCall& call) const;

 private:
  GVariant* inline_bytes_;
  GVariant* inline_lengths_;
  GVariant* file_keys_;
  GVariant* file_key_lengths_;
  GVariant* file_indexes_;
  GUnixFDList* files_;
  std::size_t max_file_bytes_;
};

}  // namespace velmora::framework
