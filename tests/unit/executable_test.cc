#include "executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using executable::Machine;

constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000c;

const Machine macIntel{Machine::Format::machO, x86_64, 0, 2, true};
const Machine macArm{Machine::Format::machO, arm64, 0, 2, true};
const Machine linuxX86{Machine::Format::elf, 0, 62, 2, true};
const Machine linuxArm{Machine::Format::elf, 0, 183, 2, true};

void putLE(std::string& s, size_t at, uint64_t v, size_t bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

void putBE(std::string& s, size_t at, uint64_t v, size_t bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// The start of a thin Mach-O file: magic, cputype, cpusubtype, filetype, then padding.
std::string machO(uint32_t cpu, uint32_t filetype = 2, uint32_t magic = 0xfeedfacf) {
  std::string s;
  putLE(s, 0, magic, 4);
  putLE(s, 4, cpu, 4);
  putLE(s, 8, 3, 4);
  putLE(s, 12, filetype, 4);
  s.resize(64, '\0');
  return s;
}

struct Slice {
  uint32_t cpu;
  std::string bytes;
};

// A universal file with the slices laid out one after another from 0x1000.
std::string universal(const std::vector<Slice>& slices, bool wide = false) {
  std::string s;
  putBE(s, 0, wide ? 0xcafebabf : 0xcafebabe, 4);
  putBE(s, 4, slices.size(), 4);
  const size_t entry = wide ? 32 : 20;
  uint64_t offset = 0x1000;
  for (size_t i = 0; i < slices.size(); ++i) {
    const size_t at = 8 + i * entry;
    putBE(s, at, slices[i].cpu, 4);
    putBE(s, at + 4, 3, 4);
    if (wide) {
      putBE(s, at + 8, offset, 8);
      putBE(s, at + 16, slices[i].bytes.size(), 8);
      putBE(s, at + 24, 12, 4);
    } else {
      putBE(s, at + 8, offset, 4);
      putBE(s, at + 12, slices[i].bytes.size(), 4);
      putBE(s, at + 16, 12, 4);
    }
    offset += 0x1000;
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    s.resize(0x1000 * (i + 1), '\0');
    s += slices[i].bytes;
  }
  return s;
}

// The start of an ELF file: e_ident, e_type, e_machine, e_version.
std::string elf(uint16_t machine, uint16_t type = 3, uint8_t cls = 2, uint8_t data = 1) {
  std::string s =
      "\x7f"
      "ELF";
  s += static_cast<char>(cls);
  s += static_cast<char>(data);
  s += '\x01';
  s.resize(16, '\0');
  auto put = data == 1 ? putLE : putBE;
  put(s, 16, type, 2);
  put(s, 18, machine, 2);
  put(s, 20, 1, 4);
  s.resize(64, '\0');
  return s;
}

TEST(Executable, JudgesHeadersForTheGivenMachine) {
  const std::string intelProgram = machO(x86_64);
  const std::string armProgram = machO(arm64);
  std::string truncatedUniversal = universal({{arm64, armProgram}, {x86_64, intelProgram}});
  truncatedUniversal.resize(truncatedUniversal.size() - 1);
  std::string javaClass = "\xca\xfe\xba\xbe";
  putBE(javaClass, 4, 61, 4);  // major version 61 where a universal file keeps its count
  javaClass.resize(2000, '\0');
  putBE(javaClass, 8 + 20 * 3, x86_64, 4);

  struct Case {
    const char* name;
    std::string file;
    Machine machine;
    bool runs;
  };
  const Case cases[] = {
      {"thin Mach-O of the machine", intelProgram, macIntel, true},
      {"thin Mach-O for another processor", armProgram, macIntel, false},
      {"Mach-O library, not a program", machO(x86_64, 6), macIntel, false},
      {"Mach-O object file", machO(x86_64, 1), macIntel, false},
      {"32-bit Mach-O header", machO(7, 2, 0xfeedface), Machine{Machine::Format::machO, 7}, true},
      {"universal holding the machine's slice",
       universal({{arm64, armProgram}, {x86_64, intelProgram}}), macIntel, true},
      {"the same universal file on the other processor",
       universal({{arm64, armProgram}, {x86_64, intelProgram}}), macArm, true},
      {"universal with 64-bit offsets", universal({{x86_64, intelProgram}}, true), macIntel, true},
      {"universal without the machine's slice", universal({{arm64, armProgram}}), macIntel, false},
      {"universal whose slice for the machine is another processor's",
       universal({{x86_64, armProgram}}), macIntel, false},
      {"universal whose slice is a script",
       universal({{x86_64, "#!/bin/sh\necho hi\n" + std::string(64, ' ')}}), macIntel, false},
      {"universal cut short inside the slice", truncatedUniversal, macIntel, false},
      {"universal with no slices", universal({}), macIntel, false},
      {"a Java class file", javaClass, macIntel, false},
      {"ELF program (PIE)", elf(62), linuxX86, true},
      {"ELF program (fixed address)", elf(62, 2), linuxX86, true},
      {"ELF for another processor", elf(183), linuxX86, false},
      {"ELF for the other processor", elf(183), linuxArm, true},
      {"ELF relocatable object", elf(62, 1), linuxX86, false},
      {"ELF core dump", elf(62, 4), linuxX86, false},
      {"32-bit ELF", elf(62, 3, 1), linuxX86, false},
      {"big-endian ELF", elf(62, 3, 2, 2), linuxX86, false},
      {"ELF where a Mach-O file is wanted", elf(62), macIntel, false},
      {"Mach-O where an ELF file is wanted", intelProgram, linuxX86, false},
      {"ELF on a machine with no known number", elf(0), Machine{}, false},
      {"shell script", "#!/bin/sh\necho new program\nexit 0\n", linuxX86, false},
      {"HTML error page", "<html><body>Not Found</body></html>", macIntel, false},
      {"empty file", "", linuxX86, false},
      {"ELF magic alone",
       "\x7f"
       "ELF",
       linuxX86, false},
      {"Mach-O magic alone", "\xcf\xfa\xed\xfe", macIntel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executable::runsOn(executable::readerOf(c.file), c.machine), c.runs);
  }
}

TEST(Executable, TheRunningTestProgramRunsOnTheBuildMachine) {
#ifndef __linux__
  GTEST_SKIP() << "finds its own file through /proc";
#endif
  const Machine machine = executable::buildMachine();
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(executable::runsOn(executable::readerOf(fd), machine));
  close(fd);
}

}  // namespace
