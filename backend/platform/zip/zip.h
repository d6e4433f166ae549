// Zip archives over libzip, which stays inside zip.cpp: a writer of stored entries with fixed
// metadata (so that equal inputs give equal archives), whose entries are bytes or sources
// streamed while the archive is written, and a reader that lists entries and reads them within
// bounds.
//
//   auto w = zip::Writer::Open("/tmp/a.zip");        // written when Close runs
//   DZ_TRY((*w)->AddBytes("manifest.json", text));
//   DZ_TRY((*w)->Close());
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace darovidiz::platform::zip {

namespace errors = platform::errors;
using errors::Result;
using errors::Status;

// What a source fails with when its bytes are not the ones it promised (its size or content).
inline const errors::Error kErrInconsistent = errors::Error("zip: entry data is inconsistent");
// What ReadEntry fails with when an entry holds more than its bound.
inline const errors::Error kErrEntryTooLarge = errors::Error("zip: entry exceeds limit");

// The bytes of one entry, read while the archive is written. Open starts at the beginning (the
// writer may open a source more than once); Read gives up to len bytes, 0 at the end. A failure
// ends the archive: kErrInconsistent, or an error whose errno (fs::ErrnoOf) names the cause.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  virtual int64_t Size() const = 0;
  virtual Status Open() = 0;
  virtual Result<size_t> Read(char* data, size_t len) = 0;
};

// An archive being written. Every entry is stored uncompressed, dated 1980-01-01 00:00:00 and
// marked as a regular Unix file of mode 0600; names are UTF-8. Nothing reaches the file before
// Close, which writes the archive to a temporary file beside it and renames that over it.
class Writer {
 public:
  // Opens path for writing, creating or emptying it ("open archive <path>: <cause>").
  static Result<std::unique_ptr<Writer>> Open(const std::string& path);
  ~Writer();  // discards the archive unless it was closed
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status AddBytes(const std::string& name, std::string bytes);
  Status AddSource(const std::string& name, std::unique_ptr<EntrySource> source);
  // Writes the archive ("write archive <path>: <cause>"); on failure nothing is renamed over
  // path.
  Status Close();
  // Gives the archive up without writing it.
  void Discard();

 private:
  struct Archive;
  explicit Writer(std::string path, std::unique_ptr<Archive> archive);
  std::string path_;
  std::unique_ptr<Archive> archive_;
  std::deque<std::string> bytes_;  // the AddBytes entries, kept until Close
};

// One entry as the archive's central directory describes it.
struct Entry {
  std::string name;  // the stored name, undecoded
  uint64_t size = 0;
  // Whether the entry is a regular file: not a directory (no trailing "/"), and a regular (or
  // untyped) mode for Unix creators, no directory attribute for MS-DOS ones.
  bool regular = false;
};

class EntryReader;

// An archive opened for reading, with libzip's consistency checks of the central directory.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int64_t Count() const;
  // The entry at index (0 to Count() - 1); an error when the directory does not give its name
  // and size.
  Result<Entry> Stat(uint64_t index) const;
  // The entry's bytes when they are at most limit; kErrEntryTooLarge otherwise, and when the
  // entry cannot be read.
  Result<std::string> ReadEntry(uint64_t index, uint64_t limit) const;
  // The entry opened for streaming reads ("open archive member <name>: <cause>").
  Result<std::unique_ptr<EntryReader>> OpenEntry(uint64_t index, std::string_view name) const;

 private:
  struct Archive;
  explicit Reader(std::unique_ptr<Archive> archive);
  std::unique_ptr<Archive> archive_;
};

// The bytes of one entry; checked against the entry's CRC-32 when the end is read.
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  // Up to len bytes, 0 at the end.
  Result<size_t> Read(char* data, size_t len);
  Status Close();

 private:
  friend class Reader;
  struct File;
  explicit EntryReader(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
};

}  // namespace darovidiz::platform::zip
