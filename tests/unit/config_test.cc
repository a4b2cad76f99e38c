#include "config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files.h"
#include "json.h"

namespace {

Config base() {
  Config c;
  c.ServerURL = "S";
  c.DeviceID = "D";
  c.Token = "T";
  c.ServerPublicKey = "K";
  c.PrivateKey = "k";
  return c;
}

// Each test gets its own HOME so that configDir and friends touch only it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("velmaron-config-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string path() const { return (home_ / ".velmaron" / "config.json").string(); }
  std::filesystem::path home_;
};

}  // namespace

TEST(Seal, MessageTakesTheTunnelPartOnlyWhenOneOfItsFieldsIsSet) {
  Config c = base();
  EXPECT_EQ(c.computeHMAC(), "03cebc0db609de05a4633d1353676fac9b95cd88b4e63afc392a51a91d0aa719");
  c.WireGuardPublicKey = "pub";  // never sealed
  c.WGHubEndpoint = "hub:51820";
  c.RegistryURL = "reg";
  EXPECT_EQ(c.computeHMAC(), "03cebc0db609de05a4633d1353676fac9b95cd88b4e63afc392a51a91d0aa719");
  c.WireGuardIP = "10.8.0.2";
  EXPECT_EQ(c.computeHMAC(), "0c2bcd0259ff1679d0022cfd853f3a6bc22b88a0fc2c0207108c245d2702c862");
  Config hubOnly = base();
  hubOnly.WGHubPublicKey = "HUB";
  EXPECT_EQ(hubOnly.computeHMAC(),
            "420cd06612203fe5dfe2591b5ceef151e5e35c42392dc2d4cd48b8fd409306a4");
  Config noKey = base();
  noKey.PrivateKey = "";
  EXPECT_EQ(noKey.computeHMAC(),
            "f026b20fb730ee08cc3aecab1fbf0521583ee80682434f424b44900581649a91");
}

TEST(Seal, VerificationIsByteExact) {
  Config c = base();
  EXPECT_TRUE(c.verifyIntegrity());  // legacy: no seal
  c.Integrity = c.computeHMAC();
  EXPECT_TRUE(c.verifyIntegrity());
  std::string upper = c.Integrity;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& bad : {upper, c.Integrity.substr(1), c.Integrity + "0"}) {
    Config t = c;
    t.Integrity = bad;
    auto r = t.verifyIntegrity();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "config integrity check failed \u2014 file may have been tampered with");
  }
}

TEST_F(ConfigFile, SaveWritesTheIndentedLayoutWithModes) {
  Config c = base();
  c.ServerURL = "https://cp.example/<a&b>";
  ASSERT_TRUE(c.save());
  auto text = files::read(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"server_url\": \"https://cp.example/\\u003ca\\u0026b\\u003e\",\n"
            "  \"device_id\": \"D\",\n  \"token\": \"T\",\n  \"private_key\": \"k\",\n"
            "  \"server_public_key\": \"K\",\n  \"registry_url\": \"\",\n"
            "  \"integrity\": \"" +
                c.Integrity + "\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / ".velmaron").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Whatever mode an older file or directory had, a save leaves them private; a directory
  // that only its group may read is left as it is.
  const struct {
    mode_t file;
    mode_t dir;
    mode_t dirAfter;
  } modes[] = {{0644, 0755, 0700}, {0666, 0777, 0700}, {0640, 0701, 0700},
               {0400, 0704, 0700}, {0600, 0750, 0750}, {0600, 0700, 0700}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.file);
    SCOPED_TRACE(m.dir);
    ::chmod(path().c_str(), m.file);
    ::chmod((home_ / ".velmaron").c_str(), m.dir);
    ASSERT_TRUE(c.save());
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((home_ / ".velmaron").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.dirAfter);
  }
}

TEST_F(ConfigFile, LoadRefusesTamperingOfSealedFieldsOnly) {
  const struct {
    std::string key;
    bool loads;
  } cases[] = {{"registry_url", true},       {"wg_public_key", true}, {"wg_hub_endpoint", true},
               {"server_url", false},        {"device_id", false},    {"token", false},
               {"server_public_key", false}, {"wg_ip", false},        {"wg_private_key", false},
               {"wg_hub_public_key", false}, {"private_key", false}};
  for (const auto& c : cases) {
    Config cfg = base();
    cfg.WireGuardIP = "10.8.0.2";
    cfg.WireGuardPrivateKey = "wpriv";
    cfg.WireGuardPublicKey = "wpub";
    cfg.WGHubPublicKey = "hub";
    cfg.WGHubEndpoint = "hub:1";
    ASSERT_TRUE(cfg.save());
    auto v = nlohmann::ordered_json::parse(*files::read(path()));
    v[c.key] = "changed";
    ASSERT_TRUE(files::replace(path(), v.dump(2), 0600));
    auto loaded = loadConfig();
    EXPECT_EQ(bool(loaded), c.loads) << c.key;
    if (!loaded) {
      EXPECT_EQ(loaded.error().message,
                "SECURITY: config integrity check failed \u2014 file may have been tampered with "
                "\u2014 refusing to start. Re-run 'velmaron init' to regenerate.");
    }
  }
}

TEST_F(ConfigFile, LoadErrors) {
  auto missing = loadConfig();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "config not found at " + path() + " \u2014 run 'velmaron init --token <token>' first");
  EXPECT_TRUE(std::filesystem::is_directory(home_ / ".velmaron"));

  ASSERT_TRUE(files::replace(path(), "{\"token\": 5}", 0600));
  auto invalid = loadConfig();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("invalid config at " + path() + ": "));

  // No seal at all: a legacy file loads unchecked; extra keys are ignored.
  ASSERT_TRUE(files::replace(path(), R"({"server_url":"S","token":"T","extra":1})", 0600));
  auto legacy = loadConfig();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Token, "T");
}

// The file is the program's own: a link at its path is neither read nor
// written through, and a save puts a file of its own in its place.
TEST_F(ConfigFile, ALinkAtThePathIsReplacedNeverFollowed) {
  Config c = base();
  ASSERT_TRUE(c.save());
  const auto real = home_ / "real.json";
  std::filesystem::rename(path(), real);
  const std::string before = *files::read(real.string());
  std::filesystem::create_symlink(real, path());
  auto refused = loadConfig();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "could not read config: " + path() + ": a symbolic link, not a regular file");
  c.Token = "T2";
  ASSERT_TRUE(c.save());
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(*files::read(real.string()), before);
  std::filesystem::remove(real);
  auto loaded = loadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Token, "T2");
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(home_ / ".velmaron")) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}
