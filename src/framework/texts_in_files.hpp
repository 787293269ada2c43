// The texts of a call that a web process sent in sealed files (sealed_text.h).
#pragma once

#include <gio/gunixfdlist.h>
#include <glib.h>

#include <cstddef>

#include "framework/bridge.hpp"

namespace velmora::framework {

// Reads each (key, index) pair of `pairs` ("a(ayh)"): the sealed file at that index of
// `files` (which may be null), mapped in place and appended to `call.texts`; the files
// read hold at most `max_total` bytes together. The first that cannot be read sets
// `call.texts_error` and ends the reading; the call is then rejected after its
// permission check.
void read_texts_in_files(GVariant* pairs, GUnixFDList* files, std::size_t max_total, IncomingCall& call);

}  // namespace velmora::framework
