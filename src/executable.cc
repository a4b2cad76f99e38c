#include "executable.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace executable {
namespace {

constexpr uint32_t machOMagic32 = 0xfeedface;
constexpr uint32_t machOMagic64 = 0xfeedfacf;
constexpr uint32_t fatMagic32 = 0xcafebabe;  // entries with 32-bit offsets
constexpr uint32_t fatMagic64 = 0xcafebabf;  // entries with 64-bit offsets
constexpr uint32_t machOExecute = 2;         // MH_EXECUTE: a program, not a library or bundle
constexpr size_t machOHeaderBytes32 = 28;    // mach_header
constexpr size_t machOHeaderBytes64 = 32;    // mach_header_64: one reserved word more
constexpr uint32_t lcSegment = 0x1;
constexpr uint32_t lcSegment64 = 0x19;
constexpr uint32_t lcMain = 0x80000028;  // LC_MAIN: the entry point of a program dyld starts
constexpr size_t loadCommandBytes = 8;   // cmd, cmdsize
constexpr size_t segmentBytes32 = 56;
constexpr size_t segmentBytes64 = 72;
constexpr size_t entryPointBytes = 24;
// Real programs carry a few kilobytes of load commands; a count far beyond
// that is not worth reading into memory.
constexpr uint32_t maxLoadCommandBytes = 16u << 20;

// Java class files begin with the same bytes as a universal file; their
// version, where a universal file keeps its count of slices, is 45 or more.
// Real universal files hold a handful of slices.
constexpr uint32_t maxFatSlices = 20;

constexpr uint16_t elfExecutable = 2;           // ET_EXEC
constexpr uint16_t elfPositionIndependent = 3;  // ET_DYN: how PIE programs are marked
constexpr uint32_t elfLoadable = 1;             // PT_LOAD
constexpr size_t elfHeaderBytes32 = 52;
constexpr size_t elfHeaderBytes64 = 64;
constexpr size_t elfProgramHeaderBytes32 = 32;
constexpr size_t elfProgramHeaderBytes64 = 56;
// Linux refuses a program-header table larger than this.
constexpr size_t maxProgramHeaderTableBytes = 64 * 1024;

// An unsigned number of `bytes` bytes at `at`, in the given byte order.
uint64_t number(std::string_view b, size_t at, size_t bytes, bool littleEndian) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(b[littleEndian ? at + bytes - 1 - i : at + i]);
    v = v << 8 | byte;
  }
  return v;
}

uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(number(b, at, 4, false));
}

// A range of the file: `base` is where it starts, `size` how far it may reach
// (none: to the end of the file).
struct Region {
  const Reader& read;
  uint64_t base = 0;
  std::optional<uint64_t> size;

  // Whether [offset, offset + length) lies inside the region and the file.
  bool holds(uint64_t offset, uint64_t length) const {
    if (offset > UINT64_MAX - length) return false;
    const uint64_t end = offset + length;
    if (size && end > *size) return false;
    if (end == 0) return true;
    return base <= UINT64_MAX - end && read(base + end - 1, 1).has_value();
  }

  std::optional<std::string> bytes(uint64_t offset, size_t length) const {
    if (!holds(offset, length)) return std::nullopt;
    return read(base + offset, length);
  }
};

// A Mach-O program for the processor, in either byte order: its header and
// every load command inside the region, each segment's file range too, a
// __TEXT segment and an entry point.
bool isMachOProgram(const Region& file, uint32_t cpuType) {
  auto magicBytes = file.bytes(0, 4);
  if (!magicBytes) return false;
  for (bool little : {true, false}) {
    const uint64_t magic = number(*magicBytes, 0, 4, little);
    if (magic != machOMagic32 && magic != machOMagic64) continue;
    const bool wide = magic == machOMagic64;
    const size_t headerBytes = wide ? machOHeaderBytes64 : machOHeaderBytes32;
    auto head = file.bytes(0, headerBytes);
    if (!head) return false;
    auto field = [&](const std::string& b, size_t at, size_t n) {
      return number(b, at, n, little);
    };
    if (field(*head, 4, 4) != cpuType || field(*head, 12, 4) != machOExecute) return false;
    const uint64_t count = field(*head, 16, 4);
    const uint64_t commandBytes = field(*head, 20, 4);
    if (commandBytes > maxLoadCommandBytes) return false;
    auto commands = file.bytes(headerBytes, commandBytes);
    if (!commands) return false;
    bool text = false;
    bool entry = false;
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (commands->size() - at < loadCommandBytes) return false;
      const uint64_t cmd = field(*commands, at, 4);
      const uint64_t cmdSize = field(*commands, at + 4, 4);
      if (cmdSize < loadCommandBytes || cmdSize % 4 != 0 || cmdSize > commands->size() - at) {
        return false;
      }
      if (cmd == lcSegment || cmd == lcSegment64) {
        const bool segment64 = cmd == lcSegment64;
        if (cmdSize < (segment64 ? segmentBytes64 : segmentBytes32)) return false;
        const size_t n = segment64 ? 8 : 4;
        const size_t offsets = at + 8 + 16 + 2 * n;  // after cmd, cmdsize, segname, vmaddr, vmsize
        const uint64_t fileOffset = field(*commands, offsets, n);
        const uint64_t fileSize = field(*commands, offsets + n, n);
        if (fileSize != 0 && !file.holds(fileOffset, fileSize)) return false;
        const std::string_view name(commands->data() + at + 8, 16);
        text = text || name.substr(0, name.find('\0')) == "__TEXT";
      } else if (cmd == lcMain) {
        if (cmdSize < entryPointBytes) return false;
        entry = true;
      }
      at += static_cast<size_t>(cmdSize);
    }
    return text && entry;
  }
  return false;
}

// A universal file every slice of which lies inside the file, and whose slice
// for the processor is a program for it. That slice is examined; the others
// may be anything.
bool isUniversalHolding(const Reader& read, std::string_view head, uint32_t cpuType) {
  const uint32_t magic = be32(head, 0);
  if (magic != fatMagic32 && magic != fatMagic64) return false;
  const uint32_t slices = be32(head, 4);
  if (slices == 0 || slices > maxFatSlices) return false;
  const bool wide = magic == fatMagic64;
  const size_t entryBytes = wide ? 32 : 20;
  auto table = read(8, slices * entryBytes);
  if (!table) return false;
  const Region whole{read, 0, std::nullopt};
  std::optional<std::pair<uint64_t, uint64_t>> chosen;  // offset, size
  for (uint32_t i = 0; i < slices; ++i) {
    const size_t at = i * entryBytes;
    const uint64_t offset = wide ? number(*table, at + 8, 8, false) : be32(*table, at + 8);
    const uint64_t size = wide ? number(*table, at + 16, 8, false) : be32(*table, at + 12);
    // A slice that claims more than the file holds is a truncated download.
    if (size == 0 || !whole.holds(offset, size)) return false;
    if (!chosen && be32(*table, at) == cpuType) chosen = {offset, size};
  }
  return chosen && isMachOProgram(Region{read, chosen->first, chosen->second}, cpuType);
}

// An ELF program for the machine: the whole header, the program-header table
// inside the file, at least one loadable segment, and every loadable
// segment's bytes inside the file.
bool isELFProgram(const Reader& read, const Machine& machine) {
  const Region file{read, 0, std::nullopt};
  auto ident = file.bytes(0, 16);
  if (!ident || !ident->starts_with("\x7f"
                                    "ELF")) {
    return false;
  }
  const auto cls = static_cast<uint8_t>((*ident)[4]);
  const auto data = static_cast<uint8_t>((*ident)[5]);
  const auto version = static_cast<uint8_t>((*ident)[6]);
  const uint8_t wantData = machine.elfLittleEndian ? 1 : 2;
  if (cls != machine.elfClass || data != wantData || version != 1) return false;
  const bool wide = cls == 2;
  const bool little = machine.elfLittleEndian;
  auto head = file.bytes(0, wide ? elfHeaderBytes64 : elfHeaderBytes32);
  if (!head) return false;
  auto field = [&](const std::string& b, size_t at, size_t n) { return number(b, at, n, little); };
  const uint64_t type = field(*head, 16, 2);
  const uint64_t arch = field(*head, 18, 2);
  if ((type != elfExecutable && type != elfPositionIndependent) || machine.elfMachine == 0 ||
      arch != machine.elfMachine) {
    return false;
  }
  const size_t word = wide ? 8 : 4;
  const uint64_t tableOffset = field(*head, 24 + word, word);
  const size_t sizes = 24 + 3 * word + 4 + 2;  // after e_entry, e_phoff, e_shoff, e_flags, e_ehsize
  const uint64_t entrySize = field(*head, sizes, 2);
  const uint64_t entries = field(*head, sizes + 2, 2);
  const size_t wantEntry = wide ? elfProgramHeaderBytes64 : elfProgramHeaderBytes32;
  if (entrySize != wantEntry || entries == 0 || entries * entrySize > maxProgramHeaderTableBytes) {
    return false;
  }
  auto table = file.bytes(tableOffset, static_cast<size_t>(entries * entrySize));
  if (!table) return false;
  bool loadable = false;
  for (size_t at = 0; at < table->size(); at += wantEntry) {
    if (field(*table, at, 4) != elfLoadable) continue;
    const uint64_t offset = field(*table, wide ? at + 8 : at + 4, word);
    const uint64_t size = field(*table, wide ? at + 32 : at + 16, word);
    if (size != 0 && !file.holds(offset, size)) return false;
    loadable = true;
  }
  return loadable;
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
  if (machine.format == Machine::Format::elf) return isELFProgram(read, machine);
  auto head = read(0, 8);
  if (!head) return false;
  if (isUniversalHolding(read, *head, machine.machOCPUType)) return true;
  return isMachOProgram(Region{read, 0, std::nullopt}, machine.machOCPUType);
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
