// The entries of a ZIP archive held in memory, read back with libzip: name, method, size, time
// and bytes, in the archive's order.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

namespace brisel_core::sharing::test {

struct ZipEntry {
  std::string name;
  int method = -1;
  std::string bytes;
};

inline std::vector<ZipEntry> read_zip(const std::string& archive) {
  std::vector<ZipEntry> entries;
  zip_error_t error;
  zip_error_init(&error);
  // libzip reads straight from the string's memory (the 0 tells it not to free the buffer), so the
  // archive must stay alive until the discard below.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!zip) {
    ADD_FAILURE() << "not a readable archive: " << zip_error_strerror(&error);
    // A successful open takes the source over, and zip_discard then frees it; after a failed open
    // it is still ours to free.
    if (source) zip_source_free(source);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    // The string gets the entry's uncompressed size first, so the read fills it in place and a
    // short read fails the test.
    ZipEntry entry{stat.name, stat.comp_method, std::string(stat.size, '\0')};
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, entry.bytes.data(), entry.bytes.size()), static_cast<zip_int64_t>(entry.bytes.size()));
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_discard(zip);
  return entries;
}

}  // namespace brisel_core::sharing::test
