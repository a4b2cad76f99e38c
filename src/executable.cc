#include "executable.h"

#include <unistd.h>

#include <cerrno>

namespace executable {
namespace {

constexpr uint32_t machOMagic32 = 0xfeedface;
constexpr uint32_t machOMagic64 = 0xfeedfacf;
constexpr uint32_t fatMagic32 = 0xcafebabe;  // entries with 32-bit offsets
constexpr uint32_t fatMagic64 = 0xcafebabf;  // entries with 64-bit offsets
constexpr uint32_t machOExecute = 2;         // MH_EXECUTE: a program, not a library or bundle
constexpr size_t machOHeaderBytes = 16;      // magic, cputype, cpusubtype, filetype

// Java class files begin with the same bytes as a universal file; their
// version, where a universal file keeps its count of slices, is 45 or more.
// Real universal files hold a handful of slices.
constexpr uint32_t maxFatSlices = 20;

constexpr uint16_t elfExecutable = 2;           // ET_EXEC
constexpr uint16_t elfPositionIndependent = 3;  // ET_DYN: how PIE programs are marked
constexpr size_t elfHeaderBytes = 20;           // e_ident, e_type, e_machine

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint64_t be64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

uint16_t u16(std::string_view b, size_t at, bool littleEndian) {
  const auto lo = static_cast<unsigned char>(b[littleEndian ? at : at + 1]);
  const auto hi = static_cast<unsigned char>(b[littleEndian ? at + 1 : at]);
  return static_cast<uint16_t>(hi << 8 | lo);
}

// A thin Mach-O program for the processor, in either byte order.
bool isMachOProgram(std::string_view head, uint32_t cpuType) {
  if (head.size() < machOHeaderBytes) return false;
  for (auto read : {le32, be32}) {
    const uint32_t magic = read(head, 0);
    if (magic != machOMagic32 && magic != machOMagic64) continue;
    return read(head, 4) == cpuType && read(head, 12) == machOExecute;
  }
  return false;
}

// A universal file one of whose slices is a program for the processor. Only
// that slice is examined; the others may be anything.
bool isUniversalHolding(const Reader& read, std::string_view head, uint32_t cpuType) {
  const uint32_t magic = be32(head, 0);
  if (magic != fatMagic32 && magic != fatMagic64) return false;
  const uint32_t slices = be32(head, 4);
  if (slices == 0 || slices > maxFatSlices) return false;
  const size_t entryBytes = magic == fatMagic64 ? 32 : 20;
  auto table = read(8, slices * entryBytes);
  if (!table) return false;
  for (uint32_t i = 0; i < slices; ++i) {
    const size_t at = i * entryBytes;
    if (be32(*table, at) != cpuType) continue;
    const uint64_t offset = magic == fatMagic64 ? be64(*table, at + 8) : be32(*table, at + 8);
    const uint64_t size = magic == fatMagic64 ? be64(*table, at + 16) : be32(*table, at + 12);
    // A slice that claims more than the file holds is a truncated download.
    if (size < machOHeaderBytes || offset > UINT64_MAX - size || !read(offset + size - 1, 1)) {
      return false;
    }
    auto slice = read(offset, machOHeaderBytes);
    return slice && isMachOProgram(*slice, cpuType);
  }
  return false;
}

bool isELFProgram(std::string_view head, const Machine& machine) {
  if (head.size() < elfHeaderBytes || !head.starts_with("\x7f"
                                                        "ELF"))
    return false;
  const auto cls = static_cast<uint8_t>(head[4]);
  const auto data = static_cast<uint8_t>(head[5]);
  const auto version = static_cast<uint8_t>(head[6]);
  const uint8_t wantData = machine.elfLittleEndian ? 1 : 2;
  if (cls != machine.elfClass || data != wantData || version != 1) return false;
  const uint16_t type = u16(head, 16, machine.elfLittleEndian);
  const uint16_t arch = u16(head, 18, machine.elfLittleEndian);
  return (type == elfExecutable || type == elfPositionIndependent) && machine.elfMachine != 0 &&
         arch == machine.elfMachine;
}

}  // namespace

Machine buildMachine() {
  Machine m;
#if defined(__APPLE__)
  m.format = Machine::Format::machO;
#endif
#if defined(__x86_64__)
  m.machOCPUType = 0x01000007;
  m.elfMachine = 62;
#elif defined(__aarch64__) || defined(__arm64__)
  m.machOCPUType = 0x0100000c;
  m.elfMachine = 183;
#elif defined(__i386__)
  m.machOCPUType = 7;
  m.elfMachine = 3;
#elif defined(__arm__)
  m.machOCPUType = 12;
  m.elfMachine = 40;
#elif defined(__riscv)
  m.elfMachine = 243;
#elif defined(__powerpc64__)
  m.elfMachine = 21;
#elif defined(__s390x__)
  m.elfMachine = 22;
#endif
  m.elfClass = sizeof(void*) == 8 ? 2 : 1;
  m.elfLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return m;
}

bool runsOn(const Reader& read, const Machine& machine) {
  auto head = read(0, 8);
  if (!head) return false;
  if (machine.format == Machine::Format::elf) {
    auto elf = read(0, elfHeaderBytes);
    return elf && isELFProgram(*elf, machine);
  }
  if (isUniversalHolding(read, *head, machine.machOCPUType)) return true;
  auto thin = read(0, machOHeaderBytes);
  return thin && isMachOProgram(*thin, machine.machOCPUType);
}

Reader readerOf(std::string_view bytes) {
  return [bytes](uint64_t offset, size_t size) -> std::optional<std::string> {
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    return std::string(bytes.substr(static_cast<size_t>(offset), size));
  };
}

Reader readerOf(int fd) {
  return [fd](uint64_t offset, size_t size) -> std::optional<std::string> {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return out;
  };
}

}  // namespace executable
