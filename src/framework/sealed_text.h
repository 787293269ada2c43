// Long texts cross between the web process and the UI process in sealed in-memory
// files rather than inside a message: a message's bytes are copied several times on
// their way, a file's once. The seals make the bytes immutable and the size fixed, so
// the receiver can read them in place while the sender still holds the file.
#ifndef VELMORA_SEALED_TEXT_H
#define VELMORA_SEALED_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Texts from this size on travel in a file; shorter ones cost less inline.
#define VELMORA_SEALED_TEXT_MIN ((size_t)128 * 1024)

// A new sealed file holding `size` bytes of `data`; -1 when it cannot be made (the
// caller sends the text inline instead).
int velmora_sealed_text_new(const void* data, size_t size);

// Maps `fd` for reading when it is a sealed file of at most `max_size` bytes (writing,
// shrinking and growing sealed) that is data over its whole size (no hole). Returns
// the bytes, their count in `*size`, or NULL with `*error` naming what is wrong. An empty file gives a static empty text. Does not take
// `fd`; release the bytes with velmora_sealed_text_unmap.
const void* velmora_sealed_text_map(int fd, size_t max_size, size_t* size, const char** error);
void velmora_sealed_text_unmap(const void* data, size_t size);

// As velmora_sealed_text_new, for `n` pieces written one after the other.
typedef struct {
  const void* data;
  size_t size;
} VelmoraTextPiece;
int velmora_sealed_text_new_pieces(const VelmoraTextPiece* pieces, size_t n);

#ifdef __cplusplus
}
#endif

#endif
