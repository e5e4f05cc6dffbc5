/*
 * Checks that the X25519 key pair is made once and then stays the same within the process, that
 * the base64 and public-key helpers give known answers, and that first use removes a retired
 * plaintext key file. The fixture moves APPDATA and the run directory into a temporary directory,
 * so the purge acts on files the tests put there. What the purge did is read back from the log
 * through keyLines(), where the number of [KEY] lines shows whether it ran.
 */
#include "tunnel/key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "devservice_fixture.h"
#include "log.h"
#include "settings.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// Cuts away whatever precedes "[KEY]", such as the time stamp, so that tests can compare whole
// messages.
std::vector<std::string> keyLines() {
  std::vector<std::string> out;
  for (const auto& line : logLines())
    if (line.find("[KEY]") != std::string::npos) out.push_back(line.substr(line.find("[KEY]")));
  return out;
}

// Each test runs in its own process under ctest, so the once-only key is fresh in every test.
class Key : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().runDir = dir_.path;
    logInit();
    // Must be set before the first loadOrCreateKey(), which looks for the retired file below this
    // directory.
    setenv("APPDATA", (dir_.path / "appdata").c_str(), 1);
  }
  fs::path legacyDir() const { return dir_.path / "appdata" / "Zintrail"; }
  void touch(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  testing::TempDir dir_;
};

TEST_F(Key, PairIsClampedX25519AndStableWithinTheProcess) {
  auto a = loadOrCreateKey();
  ASSERT_TRUE(a) << a.error().message;
  auto b = loadOrCreateKey();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->priv, b->priv);
  EXPECT_EQ(a->pub, b->pub);
  for (const auto& text : {a->priv, a->pub}) {
    // 32 bytes are ten groups of three plus two bytes: 40 characters, then three more and one "=",
    // 44 in total.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    auto raw = base64Decode(text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);
  }
  const std::string priv = base64Decode(a->priv).value();
  // Clamping clears the low three bits of the first byte and sets the top two bits of the last to
  // 01, so a last byte of 0xFF becomes 0x7F.
  EXPECT_EQ(static_cast<unsigned char>(priv[0]) & 0x07, 0);
  EXPECT_EQ(static_cast<unsigned char>(priv[31]) & 0xC0, 0x40);
  EXPECT_EQ(base64Encode(x25519Public(priv).value()), a->pub);
  EXPECT_TRUE(keyLines().empty());  // no retired file: no [KEY] line at all
}

TEST(KeyMath, RFC7748Vector) {
  // Alice's key pair from RFC 7748, section 6.1.
  const std::string hexPriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string hexPub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  auto unhex = [](const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  EXPECT_EQ(x25519Public(unhex(hexPriv)).value(), unhex(hexPub));
  // 16 bytes leave one byte after five full groups, hence two "=". Three characters are no
  // complete base64 group and are refused.
  EXPECT_EQ(base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(base64Decode("YW55IGNhcm5hbCBwbGVhcw==").value(), "any carnal pleas");
  EXPECT_FALSE(base64Decode("abc"));
}

TEST_F(Key, FirstUsePurgesTheRetiredFileOnce) {
  const fs::path file = legacyDir() / "wg-key.json";
  touch(file);
  // The warning is to name old.key and cert.pem only: notes.txt has another suffix, and X.KEY
  // shows that the suffix match is case-sensitive.
  for (const char* name : {"old.key", "cert.pem", "notes.txt", "X.KEY"}) touch(legacyDir() / name);
  ASSERT_TRUE(loadOrCreateKey());
  EXPECT_FALSE(fs::exists(file));
  const auto lines = keyLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[KEY] 已删除历史遗留明文私钥: " + file.string());
  // Listing order is the file system's; both names and nothing else.
  const bool ordered = lines[1] == "[KEY] 同目录仍有疑似密钥文件, 请人工确认: [old.key cert.pem]";
  const bool swapped = lines[1] == "[KEY] 同目录仍有疑似密钥文件, 请人工确认: [cert.pem old.key]";
  EXPECT_TRUE(ordered || swapped) << lines[1];

  touch(file);
  ASSERT_TRUE(loadOrCreateKey());
  EXPECT_TRUE(fs::exists(file));  // the second call does not purge again
  EXPECT_EQ(keyLines().size(), 2u);
}

TEST_F(Key, FailedDeleteIsLoggedAndLeavesNoWarning) {
  const fs::path file = legacyDir() / "wg-key.json";
  touch(file / "inner");  // a non-empty directory cannot be removed as a file
  purgeLegacyKeyFile();
  const auto lines = keyLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[KEY] 删除历史明文私钥失败: " + file.string());
}

TEST(KeyPath, UnderAppDataOrElseHome) {
  setenv("APPDATA", "/data/app", 1);
  EXPECT_EQ(legacyKeyFile(), fs::path("/data/app/Zintrail/wg-key.json"));
  setenv("APPDATA", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(legacyKeyFile(), fs::path("/home/someone/Zintrail/wg-key.json"));
}

TEST_F(Key, DumpIsOneObjectPrivThenPub) {
  auto dump = dumpKeyJSON();
  ASSERT_TRUE(dump);
  const std::regex form(R"(^\{"priv":"[A-Za-z0-9+/]{43}=","pub":"[A-Za-z0-9+/]{43}="\}$)");
  EXPECT_TRUE(std::regex_match(dump.value(), form)) << dump.value();
  // Taken after the dump on purpose: the dump must have used the process-wide pair, not one of its
  // own.
  const auto key = loadOrCreateKey();
  EXPECT_EQ(dump.value(), R"({"priv":")" + key->priv + R"(","pub":")" + key->pub + R"("})");
}

}  // namespace
}  // namespace zt
