/*
 * Extracts a ZIP archive held in memory into a folder on disk. The archive is opened read-only
 * with libzip's consistency check, then a first pass checks every entry name and refuses Unix
 * symbolic links, and splits each name into components before anything is written. A second pass
 * rebuilds each entry under the folder from those components: directory entries are created, and
 * file entries are streamed out in 64 KiB chunks. The first failure stops the work with an error
 * message, and files already written stay on disk.
 */
#include <zip.h>

#include <fstream>
#include <memory>
#include <vector>

#include "updater/install.hpp"

namespace velmora::updater {
namespace {

struct ZipClose {
  // zip_discard closes the archive without writing anything back, which suits an archive opened
  // read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unix file-type bits of a mode: the mask selects the type field, and the second value is the
// symbolic-link type.
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kSymlink = 0120000;

// Takes the message before zip_error_fini releases the error, so the returned text outlives it.
std::string zip_message(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

platform::Result<void> extract_zip(std::span<const std::uint8_t> bytes, const std::filesystem::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return platform::fail("cannot read the archive: " + zip_message(&error));
  std::unique_ptr<zip_t, ZipClose> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  // When opening fails, libzip leaves the source with the caller, so it must be freed here. On
  // success the archive owns it.
  if (!archive) {
    zip_source_free(source);
    return platform::fail("cannot read the archive: " + zip_message(&error));
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;
    bool directory;
  };
  // Every entry is checked in this first pass, so one bad name or link rejects the whole archive
  // before any file is created.
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return platform::fail("cannot read the archive: an entry has no name");
    std::string_view name = raw;
    if (auto r = check_zip_entry_name(name); !r) return std::unexpected(r.error());
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kFileTypeMask) == kSymlink) {
      return platform::fail("unsafe archive entry \"" + std::string(name) + "\": link");
    }
    // A trailing slash or backslash marks a directory entry. name is not empty here, because the
    // name check ran above.
    Entry e{index, {}, name.back() == '/' || name.back() == '\\'};
    for (auto part : name_components(name)) e.parts.emplace_back(part);
    entries.push_back(std::move(e));
  }

  std::error_code ec;
  for (const auto& e : entries) {
    std::filesystem::path target = folder;
    for (const auto& part : e.parts) target /= std::filesystem::path(std::u8string(part.begin(), part.end()));
    auto where = [&] {
      auto s = target.u8string();
      return std::string(s.begin(), s.end());
    };
    if (e.directory) {
      std::filesystem::create_directories(target, ec);
      if (ec) return platform::fail("cannot create " + where() + ": " + ec.message());
      continue;
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return platform::fail("cannot create " + target.parent_path().string() + ": " + ec.message());
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive.get(), e.index, 0));
    if (!in) return platform::fail("cannot read archive entry " + where() + ": " + zip_strerror(archive.get()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return platform::fail("cannot write " + where());
    char buffer[65536];
    while (true) {
      zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
      if (n < 0) return platform::fail("cannot read archive entry " + where() + ": " + zip_file_strerror(in.get()));
      if (n == 0) break;
      out.write(buffer, static_cast<std::streamsize>(n));
    }
    // Closing flushes the stream, so a write error that shows up only at flush is still reported.
    out.close();
    if (!out) return platform::fail("cannot write " + where());
  }
  return {};
}

}  // namespace velmora::updater
