/*
 * Wraps libzip handles in owning types and turns libzip's failures into the platform's errors. The
 * writer only queues entries; libzip pulls their bytes when Close calls zip_close, either from
 * strings the writer keeps or through SourceCallback, which forwards to an EntrySource. Whatever a
 * queued entry reads from must therefore live until the archive is closed or discarded. The reader
 * opens an archive read-only and hands out entries by index, and a null handle marks a writer or
 * entry that is already closed.
 */
#include "platform/zip/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <utility>

#include "platform/fs/fs_error.h"

namespace darovidiz::platform::zip {
namespace {

// 1980-01-01 00:00:00 in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0;
// The DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below, so
// January 1st 1980 is 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// For Unix entries the file mode sits in the upper 16 bits of the attributes; Reader::Stat shifts
// it down again.
constexpr zip_uint32_t kEntryAttributes = (S_IFREG | 0600u) << 16;
// 1980-01-01 00:00:00 UTC as a Unix time: the modification time a source reports.
constexpr time_t kEntryTime = 315532800;

// Copies the text, which belongs to the archive, so this has to run before the archive is
// discarded.
std::string ErrorText(zip_t* za) {
  const char* text = za == nullptr ? nullptr : zip_strerror(za);
  return text == nullptr ? "zip error" : text;
}

// For a failed zip_open, which leaves only a code and no archive to ask. The text belongs to the
// error object and is copied before that is released.
std::string ErrorCodeText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Gives an added entry the fixed settings.
Status SetEntry(zip_t* za, zip_int64_t index) {
  // The chain stops at the first call that fails, so the archive's error text still describes that
  // call.
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       kEntryAttributes) != 0 ||
      zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), kDosTime, kDosDate, 0) != 0) {
    return errors::Fail("zip entry settings: " + ErrorText(za));
  }
  return {};
}

// The state of a libzip source function over an EntrySource.
struct SourceState {
  std::unique_ptr<EntrySource> source;
  // The last failure, kept here until libzip asks for it with ZIP_SOURCE_ERROR.
  zip_error_t error;
};

// Translates a source's failure into libzip's terms, so that it comes back as the cause in the
// message of Writer::Close. An error without an errno is reported as EIO, so that a read error
// still names a system cause.
void SetSourceError(SourceState* s, const errors::Error& err) {
  if (errors::Is(err, kErrInconsistent)) {
    zip_error_set(&s->error, ZIP_ER_INCONS, 0);
    return;
  }
  const int code = fs::ErrnoOf(err);
  zip_error_set(&s->error, ZIP_ER_READ, code != 0 ? code : EIO);
}

// libzip calls this with one command at a time. A failing command stores its error in the state
// and returns -1, after which libzip fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t SourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (Status opened = s->source->Open(); !opened) {
        SetSourceError(s, opened.error());
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      Result<size_t> got = s->source->Read(static_cast<char*>(data), static_cast<size_t>(len));
      if (!got) {
        SetSourceError(s, got.error());
        return -1;
      }
      // A count of 0 tells libzip that the entry has ended; a short count only makes it ask again.
      return static_cast<zip_int64_t>(*got);
    }
    // There is nothing to do, because an EntrySource has no close and its next Open starts over.
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->source->Size());
      st->mtime = kEntryTime;
      // Only fields flagged as valid are used by libzip, so both must be marked here.
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The last command for this state, which is deleted here; it was handed over by the release in
    // AddSource.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    // Lists the commands handled above, ended by -1. Seeking is not among them, so a source is
    // read from front to back.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Adds src under name; the archive owns src from here, whatever happens.
Status AddEntry(zip_t* za, const std::string& name, zip_source_t* src) {
  // Without the overwrite flag, a name that is already in the archive is refused.
  const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes the source over only on success, so a refused one is freed here. For a streamed
    // entry this also deletes its SourceState through ZIP_SOURCE_FREE.
    zip_source_free(src);
    return errors::Fail("zip add " + name + ": " + ErrorText(za));
  }
  return SetEntry(za, index);
}

}  // namespace

// --- writing ------------------------------------------------------------------------------------

struct Writer::Archive {
  zip_t* za = nullptr;
};

Writer::Writer(std::string path, std::unique_ptr<Archive> archive)
    : path_(std::move(path)), archive_(std::move(archive)) {}

Writer::~Writer() { Discard(); }

Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path) {
  int code = 0;
  // Existing contents are ignored rather than read. A missing directory goes unnoticed here and
  // fails in Close.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return errors::Fail("open archive " + path + ": " + ErrorCodeText(code));
  auto archive = std::make_unique<Archive>();
  archive->za = za;
  return std::unique_ptr<Writer>(new Writer(path, std::move(archive)));
}

Status Writer::AddBytes(const std::string& name, std::string bytes) {
  if (archive_->za == nullptr) return errors::Fail("zip: archive is closed");
  // libzip keeps a pointer to these bytes. Appending to a deque leaves its elements in place,
  // while a vector could move them, and short strings hold their bytes inside the object.
  const std::string& kept = bytes_.emplace_back(std::move(bytes));
  // The final 0 tells libzip not to free the buffer, which stays with bytes_.
  zip_source_t* src = zip_source_buffer(archive_->za, kept.data(), kept.size(), 0);
  if (src == nullptr) return errors::Fail("zip source: " + ErrorText(archive_->za));
  return AddEntry(archive_->za, name, src);
}

Status Writer::AddSource(const std::string& name, std::unique_ptr<EntrySource> source) {
  if (archive_->za == nullptr) return errors::Fail("zip: archive is closed");
  auto state = std::make_unique<SourceState>();
  state->source = std::move(source);
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(archive_->za, &SourceCallback, state.get());
  if (src == nullptr) {
    // Without a source, ZIP_SOURCE_FREE never comes, so the error is released by hand and the
    // unique_ptr deletes the state.
    zip_error_fini(&state->error);
    return errors::Fail("zip source: " + ErrorText(archive_->za));
  }
  state.release();  // the source owns it now
  return AddEntry(archive_->za, name, src);
}

Status Writer::Close() {
  // Taking the handle out first makes a second Close fail cleanly and leaves the destructor
  // nothing to discard.
  zip_t* za = std::exchange(archive_->za, nullptr);
  if (za == nullptr) return errors::Fail("zip: archive is closed");
  if (zip_close(za) != 0) {
    // A failed zip_close leaves the archive allocated, so its error is read first and the handle
    // is then discarded. The kept bytes go last, since the queued sources point into them.
    errors::Error err("write archive " + path_ + ": " + ErrorText(za));
    zip_discard(za);
    bytes_.clear();
    return errors::Fail(std::move(err));
  }
  bytes_.clear();
  return {};
}

void Writer::Discard() {
  if (archive_ == nullptr) return;
  // May run repeatedly, and after Close: the handle is then null and nothing is discarded twice.
  if (zip_t* za = std::exchange(archive_->za, nullptr)) zip_discard(za);
  bytes_.clear();
}

// --- reading ------------------------------------------------------------------------------------

struct Reader::Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za != nullptr) zip_discard(za);
  }
};

struct EntryReader::File {
  zip_file_t* file = nullptr;
  ~File() {
    if (file != nullptr) zip_fclose(file);
  }
};

Reader::Reader(std::unique_ptr<Archive> archive) : archive_(std::move(archive)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// definition of Archive.
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) return errors::Fail("open archive " + path + ": " + ErrorCodeText(code));
  auto archive = std::make_unique<Archive>();
  archive->za = za;
  return std::unique_ptr<Reader>(new Reader(std::move(archive)));
}

int64_t Reader::Count() const { return zip_get_num_entries(archive_->za, 0); }

Result<Entry> Reader::Stat(uint64_t index) const {
  zip_t* za = archive_->za;
  zip_stat_t st;
  zip_stat_init(&st);
  // The call can succeed with fields left unset, so the valid bits are checked as well. The raw
  // flag returns the name's bytes without conversion.
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE) || st.name == nullptr) {
    return errors::Fail("zip: archive member has no name or size");
  }
  Entry entry;
  entry.name = st.name;
  entry.size = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // When the attributes cannot be read or the name ends in a slash, regular keeps its default of
  // false.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      !entry.name.ends_with("/")) {
    if (opsys == ZIP_OPSYS_UNIX) {
      // A symbolic link with mode 0120777 has the type S_IFLNK and is refused; a mode without type
      // bits counts as a file.
      const zip_uint32_t type = (attributes >> 16) & S_IFMT;
      entry.regular = type == S_IFREG || type == 0;
    } else {
      entry.regular = (attributes & 0x10) == 0;  // MS-DOS directory attribute
    }
  }
  return entry;
}

Result<std::string> Reader::ReadEntry(uint64_t index, uint64_t limit) const {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive_->za, index, 0),
                                                         &zip_fclose);
  if (!file) return errors::Fail(kErrEntryTooLarge);
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
    if (got < 0) return errors::Fail(kErrEntryTooLarge);
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
    // Counts the bytes actually unpacked instead of relying on the size in the directory. At most
    // one buffer beyond the limit is held before giving up, and an entry of exactly limit bytes
    // passes.
    if (out.size() > limit) return errors::Fail(kErrEntryTooLarge);
  }
  return out;
}

Result<std::unique_ptr<EntryReader>> Reader::OpenEntry(uint64_t index,
                                                       std::string_view name) const {
  // The index alone picks the entry; name only serves the error message. The opened entry reads
  // through this archive, so it must be used while the Reader is alive.
  zip_file_t* f = zip_fopen_index(archive_->za, index, 0);
  if (f == nullptr) {
    return errors::Fail("open archive member " + std::string(name) + ": " +
                        ErrorText(archive_->za));
  }
  auto file = std::make_unique<EntryReader::File>();
  file->file = f;
  return std::unique_ptr<EntryReader>(new EntryReader(std::move(file)));
}

EntryReader::EntryReader(std::unique_ptr<File> file) : file_(std::move(file)) {}
EntryReader::~EntryReader() = default;

Result<size_t> EntryReader::Read(char* data, size_t len) {
  if (file_->file == nullptr) return errors::Fail("zip: archive member is closed");
  const zip_int64_t got = zip_fread(file_->file, data, len);
  if (got < 0) return errors::Fail("zip read: " + std::string(zip_file_strerror(file_->file)));
  return static_cast<size_t>(got);
}

Status EntryReader::Close() {
  // Clears the handle before closing, so that the destructor of File does not close it again, even
  // when zip_fclose reports an error.
  zip_file_t* f = std::exchange(file_->file, nullptr);
  if (f == nullptr) return errors::Fail("zip: archive member is closed");
  if (zip_fclose(f) != 0) return errors::Fail("zip: closing an archive member failed");
  return {};
}

}  // namespace darovidiz::platform::zip
