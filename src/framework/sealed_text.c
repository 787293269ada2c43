#define _GNU_SOURCE
#include "framework/sealed_text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define REQUIRED_SEALS (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)

static const char empty_text[1];

int velmora_sealed_text_new(const void* data, size_t size) {
  const VelmoraTextPiece whole = {data, size};
  return velmora_sealed_text_new_pieces(&whole, 1);
}

const void* velmora_sealed_text_map(int fd, size_t max_size, size_t* size, const char** error) {
  struct stat st;
  *size = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a sealed text";
    return NULL;
  }
  // Without these seals the sender could change or cut the bytes while they are read.
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & REQUIRED_SEALS) != REQUIRED_SEALS) {
    *error = "not a sealed text";
    return NULL;
  }
  if (st.st_size < 0 || (unsigned long long)st.st_size > max_size) {
    *error = "text too long";
    return NULL;
  }
  if (st.st_size == 0) return empty_text;
  // Reading a hole of a mapped memory file allocates a page for it, in the reader's
  // memory: a file that was only given its size (sparse) would cost the reader its
  // whole size. Counting blocks would not do: blocks allocated past the end (or never
  // written) count as well. The write seal keeps holes from being punched later.
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  if (hole < 0 || hole < st.st_size) {
    *error = "sparse text";
    return NULL;
  }
  // Not populated: pages are shared with the sender's file and come in as they are read.
  void* data = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    *error = "text cannot be read";
    return NULL;
  }
  *size = (size_t)st.st_size;
  return data;
}

void velmora_sealed_text_unmap(const void* data, size_t size) {
  if (data && data != empty_text && size > 0) munmap((void*)data, size);
}

int velmora_sealed_text_new_pieces(const VelmoraTextPiece* pieces, size_t n) {
  int fd = memfd_create("velmora-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (size_t i = 0; i < n; ++i) {
    const char* at = pieces[i].data;
    size_t size = pieces[i].size;
    while (size > 0) {
      ssize_t written = write(fd, at, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        close(fd);
        return -1;
      }
      at += written;
      size -= (size_t)written;
    }
  }
  if (fcntl(fd, F_ADD_SEALS, REQUIRED_SEALS | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
