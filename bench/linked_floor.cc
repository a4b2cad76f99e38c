// The least a program linked against the daemon's libraries can cost: it
// starts, lets the dynamic loader map and relocate libcurl, OpenSSL, fmt and
// libstdc++ with everything they pull in, and ends. With "init" it also
// initialises libcurl (and so OpenSSL), as the first request of the daemon
// does, and with "wait" it then waits for a signal so that its memory can be
// read. The start-up and memory benchmarks compare the program against it.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

int main(int argc, char** argv) {
  bool init = false;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    init = init || std::strcmp(argv[i], "init") == 0;
    wait = wait || std::strcmp(argv[i], "wait") == 0;
  }
  // Referenced only so that the link keeps every library the program has.
  if (argc < 0) fmt::print("{} {}\n", curl_version(), OpenSSL_version(OPENSSL_VERSION));
  if (init) curl_global_init(CURL_GLOBAL_DEFAULT);
  if (wait) pause();
  return 0;
}
