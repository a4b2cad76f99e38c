#include "updatefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace updatefiles {
namespace {

constexpr std::string_view fixedSuffix = ".update";
constexpr std::string_view randomSuffix = ".update-";
constexpr size_t randomDigits = 16;

// The folder part of a path ("." for a bare name) and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// The name is random so that nobody can have planted it in advance: the fixed
// name an earlier version used let whoever could write the folder point the
// download, and its chmod, at another file.
Result<std::pair<int, std::string>> createBeside(const std::string& program) {
  std::string name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[randomDigits / 2];
    if (RAND_bytes(random, sizeof random) != 1) break;
    name = program + std::string(randomSuffix);
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0 && errno == EEXIST) continue;
    // The mode asked for at creation is narrowed by the umask; a program
    // must stay runnable by everyone who ran the old one.
    if (fd < 0 || ::fchmod(fd, 0755) != 0) {
      if (fd >= 0) {
        ::close(fd);
        ::unlink(name.c_str());
      }
      break;
    }
    return std::pair{fd, name};
  }
  if (name.empty()) name = program + std::string(randomSuffix) + "*";
  return std::unexpected(errorf("cannot write to {} (try with sudo)", name));
}

bool isLeftover(std::string_view name, std::string_view programName) {
  if (programName.empty() || !name.starts_with(programName)) return false;
  name.remove_prefix(programName.size());
  if (name == fixedSuffix) return true;
  if (!name.starts_with(randomSuffix)) return false;
  name.remove_prefix(randomSuffix.size());
  return name.size() == randomDigits && std::ranges::all_of(name, isLowerHex);
}

void removeLeftovers(const std::string& program) {
  const auto [folder, programName] = splitPath(program);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are checked and removed relative to the open folder, so a folder
  // swapped for a link meanwhile cannot point the removal elsewhere.
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isLeftover(entry->d_name, programName)) continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // unlinkat without AT_REMOVEDIR removes a link itself and never a folder.
    (void)::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace updatefiles
