// Whether a file is a program this machine can run: a Mach-O executable of
// the build's processor (alone or inside a universal file) on Apple systems,
// an ELF executable of the build's processor elsewhere. Self-update asks this
// before it puts a download in place of the running program, so that a
// script, an error page or a program for another machine is never installed.
// The headers are read by hand: the check needs a few fields, the same on
// every system, and must judge Mach-O files on Linux builds too (the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace executable {

// The kind of program a machine runs.
struct Machine {
  enum class Format { machO, elf };
  Format format = Format::elf;
  uint32_t machOCPUType = 0;    // Mach-O cputype, e.g. 0x01000007 for x86-64
  uint16_t elfMachine = 0;      // ELF e_machine, e.g. 62 for x86-64 (0: none matches)
  uint8_t elfClass = 2;         // ELF EI_CLASS: 1 for 32-bit, 2 for 64-bit programs
  bool elfLittleEndian = true;  // ELF EI_DATA
};

// The machine this build was compiled for.
Machine buildMachine();

// Reads `size` bytes at `offset` of the file under test; nullopt when the file
// ends before them or cannot be read.
using Reader = std::function<std::optional<std::string>(uint64_t offset, size_t size)>;

// Whether the file read through `read` is an executable that `machine` runs, judged on its whole
// header against the file's length: for ELF the full header, the program-header table and every
// loadable segment inside the file, and at least one loadable segment; for Mach-O every load
// command (sizeofcmds) and segment inside the file, a __TEXT segment and LC_MAIN; for a universal
// file every slice inside the file, the machine's slice checked the same way. The first 20 bytes
// of a real program passed an earlier check that read only the start, and were installed. Cost:
// programs with only LC_UNIXTHREAD (from before macOS 10.8) are refused.
bool runsOn(const Reader& read, const Machine& machine);

// A Reader over bytes held in memory.
Reader readerOf(std::string_view bytes);

// A Reader over an open file descriptor (pread, so the file position is kept).
Reader readerOf(int fd);

}  // namespace executable
