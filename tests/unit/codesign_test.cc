#include "codesign.h"

#include <gtest/gtest.h>

namespace {

TEST(Codesign, TeamIdentifierInTheDisplayOutput) {
  const std::string developerID =
      "Executable=/usr/local/bin/velmaron\n"
      "Identifier=velmaron\n"
      "Format=Mach-O thin (x86_64)\n"
      "CodeDirectory v=20500 size=1234 flags=0x10000(runtime) hashes=27+7 location=embedded\n"
      "Signature size=8979\n"
      "Authority=Developer ID Application: Example Ltd (AB12CD34EF)\n"
      "Authority=Developer ID Certification Authority\n"
      "Authority=Apple Root CA\n"
      "Timestamp=7 Mar 2025 at 09:05:01\n"
      "Info.plist=not bound\n"
      "TeamIdentifier=AB12CD34EF\n"
      "Runtime Version=14.2.0\n"
      "Sealed Resources=none\n"
      "Internal requirements count=1 size=180\n";
  const std::string adHoc =
      "Executable=/tmp/velmaron\n"
      "Identifier=velmaron\n"
      "Format=Mach-O thin (arm64)\n"
      "Signature=adhoc\n"
      "Info.plist=not bound\n"
      "TeamIdentifier=not set\n"
      "Sealed Resources=none\n";
  const std::pair<std::string, std::string> cases[] = {
      {developerID, "AB12CD34EF"},
      {adHoc, ""},
      {"/tmp/velmaron: code object is not signed at all\n", ""},
      {"TeamIdentifier=XYZ\r\n", "XYZ"},
      // Only a line that begins with the key counts.
      {"Authority=TeamIdentifier=FAKE\n", ""},
      {"", ""},
  };
  for (const auto& [display, team] : cases) {
    EXPECT_EQ(codesign::teamIdentifierIn(display), team) << display;
  }
}

}  // namespace
