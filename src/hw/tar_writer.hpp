// A gzip-compressed tar archive writer for machine captures.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace pelmora::hw {

// A gzip-compressed tar archive (ustar, with GNU long-name records for names and link
// targets beyond 100 bytes), written without a tar program so that the capture works on
// systems that have none or a minimal one. Owners are 0 and times the epoch, so that
// the archive holds nothing of this machine but the captured files.
class TarWriter {
 public:
  explicit TarWriter(const std::string& path);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Writes the end of the archive and closes it: true when every byte reached the file,
  // the compressor's last flush included, and every entry added could be read.
  bool close();

  // Whether the file could be opened for the archive at all: when not, it was left as
  // it was.
  bool opened() const { return opened_; }

  // Adds the entry at path under name, and a folder's contents after it, sorted. A link
  // is stored as a link; entries that are neither files, folders nor links are left out.
  void add(const std::string& path, const std::string& name);

 private:
  void entry(const std::string& name, char type, unsigned mode, const std::string& data, const std::string& link);
  void longRecord(char type, const std::string& text);
  void pad(std::size_t size);
  void write(const std::string& bytes);

  gzFile gz_;
  const bool opened_ = gz_ != nullptr;
  bool ok_ = true;
};

}  // namespace pelmora::hw
