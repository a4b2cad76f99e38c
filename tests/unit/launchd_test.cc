#include "launchd.h"

#include <gtest/gtest.h>

namespace {

TEST(Launchd, PlistIsTheFixedTextWithBothPaths) {
  EXPECT_EQ(launchd::renderPlist("/usr/local/bin/velmaron", "/Users/ann/Library/Logs/velmaron"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>com.velmaron.daemon</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/usr/local/bin/velmaron</string>\n"
            "        <string>daemon</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <true/>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Users/ann/Library/Logs/velmaron/velmaron.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Users/ann/Library/Logs/velmaron/velmaron.err.log</string>\n"
            "</dict>\n"
            "</plist>");
}

// A path with XML's special characters must still give a well-formed file;
// quotes and apostrophes need no escaping inside element text.
TEST(Launchd, PlistEscapesMarkupInPaths) {
  const std::string plist = launchd::renderPlist("/opt/a&b/<v>/velmaron", "/Users/\"o'k\"/Logs");
  EXPECT_NE(plist.find("<string>/opt/a&amp;b/&lt;v&gt;/velmaron</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/Users/\"o'k\"/Logs/velmaron.log</string>"), std::string::npos);
  EXPECT_EQ(plist.find("a&b"), std::string::npos);
}

TEST(Launchd, PathsUnderHome) {
  EXPECT_EQ(launchd::plistPath("/Users/ann/"),
            "/Users/ann/Library/LaunchAgents/com.velmaron.daemon.plist");
  EXPECT_EQ(launchd::logDir("/Users/ann"), "/Users/ann/Library/Logs/velmaron");
}

}  // namespace
