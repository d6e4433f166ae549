/*
 * Classifies executables from their headers, fetching small ranges through a ByteSource. A
 * universal file is read as a table of slices, each handed to the thin image check, which walks
 * the load commands. ELF images take a separate path that is compiled only for 64-bit
 * little-endian Linux on two architectures. Offsets and counts come from the file itself, so they
 * are checked against its size or a fixed limit before they are used.
 */
#include "acp/artifacts/macho.h"

#include <elf.h>

#include <cstring>
#include <memory>

namespace darovidiz::acp {
namespace {

constexpr uint32_t kMagic32 = 0xfeedface, kMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;
constexpr uint32_t kMaxFatSlices = 64;
// 16 << 20 is 16777216 bytes, the most that one read of load commands may ask for.
constexpr uint64_t kMaxCommandBytes = 16 << 20;

// The caller must make sure that four bytes exist at at. The bytes cf fa ed fe give 0xfeedfacf
// when big is false.
uint32_t Read32(std::string_view d, size_t at, bool big) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
             : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint64_t Read64(std::string_view d, size_t at) {
  return uint64_t{Read32(d, at, true)} << 32 | Read32(d, at + 4, true);
}

}  // namespace

ByteSource BytesSource(std::string data) {
  // Shared ownership lets copies of the source use one string and keeps it alive as long as any of
  // them.
  auto held = std::make_shared<const std::string>(std::move(data));
  return {held->size(), [held](uint64_t offset, size_t size) -> std::optional<std::string> {
            // Written as a subtraction because offset + size could wrap; the first test keeps the
            // subtraction from going below zero.
            if (offset > held->size() || size > held->size() - offset) return std::nullopt;
            return held->substr(static_cast<size_t>(offset), size);
          }};
}

std::optional<uint32_t> ThinMachOFileType(const ByteSource& src, uint64_t base, uint64_t size) {
  if (size < 28 || base > src.size || size > src.size - base) return std::nullopt;
  // The width is unknown until the magic is read, so the longer 64-bit header is fetched whenever
  // the slice has room for it.
  std::optional<std::string> head = src.read(base, size >= 32 ? 32 : 28);
  if (!head) return std::nullopt;
  bool big = false, wide = false;
  const uint32_t le = Read32(*head, 0, false), be = Read32(*head, 0, true);
  if (le == kMagic32 || le == kMagic64) {
    wide = le == kMagic64;
  } else if (be == kMagic32 || be == kMagic64) {
    big = true;
    wide = be == kMagic64;
  } else {
    return std::nullopt;
  }
  const uint64_t header = wide ? 32 : 28;
  // Refuses a 64-bit magic in a slice of 28 to 31 bytes, which is too short for its header.
  if (head->size() < header) return std::nullopt;
  const uint32_t file_type = Read32(*head, 12, big);
  const uint64_t ncmds = Read32(*head, 16, big), sizeofcmds = Read32(*head, 20, big);
  if (sizeofcmds > kMaxCommandBytes || header + sizeofcmds > size) return std::nullopt;
  std::optional<std::string> cmds = src.read(base + header, static_cast<size_t>(sizeofcmds));
  if (!cmds) return std::nullopt;
  // Every load command must lie within the commands area.
  uint64_t at = 0;
  for (uint64_t i = 0; i < ncmds; ++i) {
    if (at + 8 > sizeofcmds) return std::nullopt;
    const uint32_t cmd_size = Read32(*cmds, static_cast<size_t>(at) + 4, big);
    // A command counts its own 8-byte head, so a smaller size is invalid, and zero would never
    // advance. With sizeofcmds 24 and sizes 16 and 8, at goes 0, 16, 24, and a third command is
    // refused. The 8-byte minimum also bounds the loop however large ncmds is.
    if (cmd_size < 8 || at + cmd_size > sizeofcmds) return std::nullopt;
    at += cmd_size;
  }
  return file_type;
}

std::optional<std::vector<uint32_t>> FatMachOFileTypes(const ByteSource& src) {
  std::optional<std::string> head = src.read(0, 8);
  if (!head) return std::nullopt;
  const uint32_t magic = Read32(*head, 0, true);
  if (magic != kFatMagic && magic != kFatMagic64) return std::nullopt;
  const bool wide = magic == kFatMagic64;
  const uint32_t count = Read32(*head, 4, true);
  if (count == 0 || count > kMaxFatSlices) return std::nullopt;
  const size_t entry = wide ? 32 : 20;
  // At most 64 entries of 32 bytes, so this read never exceeds 2048 bytes.
  std::optional<std::string> table = src.read(8, size_t{count} * entry);
  if (!table) return std::nullopt;
  std::vector<uint32_t> types;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{i} * entry;
    // The offset starts at byte 8 of an entry in both forms, but its width moves the size field:
    // byte 16 in the wide form, byte 12 in the other.
    const uint64_t offset = wide ? Read64(*table, at + 8) : Read32(*table, at + 8, true);
    const uint64_t size = wide ? Read64(*table, at + 16) : Read32(*table, at + 12, true);
    // The offset and size are still unchecked here; ThinMachOFileType tests them against the file.
    // One bad slice rejects the whole file.
    std::optional<uint32_t> type = ThinMachOFileType(src, offset, size);
    if (!type) return std::nullopt;
    types.push_back(*type);
  }
  return types;
}

bool NativeELFExecutable(const ByteSource& src) {
#if defined(__linux__) && defined(__LP64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
  constexpr uint16_t kMachine = EM_X86_64;
#else
  constexpr uint16_t kMachine = EM_AARCH64;
#endif
  constexpr uint16_t kMaxProgramHeaders = 4096;
  if (src.size < sizeof(Elf64_Ehdr)) return false;
  std::optional<std::string> head = src.read(0, sizeof(Elf64_Ehdr));
  if (!head) return false;
  Elf64_Ehdr h;
  // Copied into a struct rather than cast, since the string's bytes need not be aligned for it.
  std::memcpy(&h, head->data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_ident[EI_VERSION] != EV_CURRENT ||
      h.e_machine != kMachine || h.e_entry == 0) {
    return false;
  }
  // A fixed-address image is accepted on its header alone; the program headers are read only for
  // ET_DYN.
  if (h.e_type == ET_EXEC) return true;
  if (h.e_type != ET_DYN || h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 ||
      h.e_phnum > kMaxProgramHeaders) {
    return false;
  }
  // With at most 4096 headers of 56 bytes the table stays within 229376 bytes.
  const uint64_t bytes = uint64_t{h.e_phnum} * sizeof(Elf64_Phdr);
  if (h.e_phoff > src.size || bytes > src.size - h.e_phoff) return false;
  std::optional<std::string> table = src.read(h.e_phoff, static_cast<size_t>(bytes));
  if (!table) return false;
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, table->data() + size_t{i} * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
#else
  (void)src;
  return false;
#endif
}

}  // namespace darovidiz::acp
