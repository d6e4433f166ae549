// Reading Mach-O headers to tell a native executable from anything else. Only headers and load
// commands are read, through a source of byte ranges, never the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::acp {

inline constexpr uint32_t kMachOExecute = 2;  // MH_EXECUTE

// The bytes [offset, offset + size) of a file of the given total size, or nullopt when they
// cannot be read.
struct ByteSource {
  uint64_t size = 0;
  std::function<std::optional<std::string>(uint64_t offset, size_t size)> read;
};
// A source over bytes held in memory.
ByteSource BytesSource(std::string data);

// The file type of a single-architecture Mach-O image (32 or 64 bits, either byte order) at
// [base, base + size) of src, whose header and load commands lie within it; nullopt when it is
// not one.
std::optional<uint32_t> ThinMachOFileType(const ByteSource& src, uint64_t base, uint64_t size);
// The file types of every slice of a universal (fat) Mach-O file, each slice a valid thin image
// within the file; nullopt when it is not one.
std::optional<std::vector<uint32_t>> FatMachOFileTypes(const ByteSource& src);

// Whether src is an executable this machine runs natively as an ELF image: 64-bit, the machine's
// byte order and architecture, and either a fixed-address executable or a position-independent
// one (a shared object naming a program interpreter; a plain library names none). Always false
// where the platform's native executables are not ELF.
bool NativeELFExecutable(const ByteSource& src);

}  // namespace darovidiz::acp
