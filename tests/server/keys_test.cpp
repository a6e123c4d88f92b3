/*
 * Calls the server's limit texts, id and key checks, hashes and pepper loading directly, without
 * starting a server process. The tests share no state, but the steps of the pepper test depend on
 * their order: its first call creates a file that later calls read again, pass over or compare
 * with. An account hash joins the two halves, as it is built from the salted key hash and the
 * pepper.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/keys.hpp"
#include "server/service.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

TEST(Limits, TextsFollowTheNumbers) {
  EXPECT_EQ(sizeText(kMaxBody), "1 MiB");
  EXPECT_EQ(sizeText(kMaxHeader), "64 KiB");
  // 1000 is no whole number of KiB, so it is given in bytes and not rounded.
  EXPECT_EQ(sizeText(1000), "1000 bytes");
  EXPECT_EQ(tooLargeText(), "the request is larger than 1 MiB");
  EXPECT_EQ(keyShape(), "1 to 256 printable");
  EXPECT_EQ(runIdPattern(), "[A-Za-z0-9]{1,64}");
}

TEST(Keys, RunIdsAreLettersAndDigits) {
  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{{"abc123XYZ", true},
                                                                           {std::string(64, 'a'), true},
                                                                           {std::string(65, 'a'), false},
                                                                           {"", false},
                                                                           {"ab-c", false},
                                                                           {"ab%20", false},
                                                                           {"\xc3\xa9", false}})
    EXPECT_EQ(validRunId(id), ok) << id;
}

TEST(Keys, HashIsSaltedAndKeyShapeChecked) {
  EXPECT_EQ(hashKey("salt", "k").size(), 64u);
  EXPECT_EQ(hashKey("salt", "k"), hashKey("salt", "k"));
  EXPECT_NE(hashKey("salt", "k"), hashKey("other", "k"));
  // The letter k is no hex digit, so finding it would mean the key shows through in the hash.
  EXPECT_EQ(hashKey("salt", "k").find('k'), std::string::npos);
  EXPECT_TRUE(validKey("abc DEF-123"));
  EXPECT_FALSE(validKey(""));
  EXPECT_FALSE(validKey(std::string(257, 'a')));
  EXPECT_FALSE(validKey("a\nb"));
  auto id = newRunId();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_NE(*id, *newRunId());
}

TEST(Keys, DigestsAndSecretsCompare) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(sameSecret("token-1", "token-1"));
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_FALSE(sameSecret("token-1", "token-2"));
  // One is a prefix of the other, so a comparison over the shorter length alone would wrongly call
  // them equal.
  EXPECT_FALSE(sameSecret("token", "token-1"));
  EXPECT_FALSE(sameSecret("", "token"));
}

TEST(Keys, ThePepperComesFromOutsideTheDatabase) {
  testing::TempDir dir;
  std::string made = dir / "pelmora-server.pepper";
  auto first = loadPepper("", "", made);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*loadPepper("", "", made), *first);                              // made once, then read
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), made);  // nothing else left
  {
    // The block closes the stream, so the text is on file before loadPepper reads it. The spaces
    // and the newline around it must not become part of the pepper.
    std::ofstream f(dir / "given");
    f << "  a-pepper-from-a-file-0123\n";
  }
  EXPECT_EQ(*loadPepper("", dir / "given", made), "a-pepper-from-a-file-0123");
  // The sources have a fixed rank: a value passed directly beats the named file, and that beats
  // the made file, which exists throughout.
  EXPECT_EQ(*loadPepper("from-the-environment-42", dir / "given", made), "from-the-environment-42");
  std::string other = dir / "other.pepper";
  EXPECT_NE(*loadPepper("", "", other), *first);
  // A bad source is an error and never falls back to the next one: the first two calls fail
  // although the made file holds a valid pepper.
  for (auto bad : {loadPepper("short", "", made), loadPepper("", dir / "no/such/folder/p", made),
                   loadPepper("", "", "/proc/no/such/folder/p")})
    EXPECT_FALSE(bad);
  EXPECT_NE(loadPepper("short", "", made).error().text().find("shorter than 16 characters"), std::string::npos);

  KeySecrets k{"salt", *first};
  // The salt goes in first and the pepper over that result; the other order would give a different
  // hash.
  EXPECT_EQ(accountHash(k, "key"), hashKey(*first, hashKey("salt", "key")));
  EXPECT_NE(accountHash(k, "key"), accountHash(KeySecrets{"salt", "another-pepper-000"}, "key"));
  // Stands in for an environment in which no variable is set, so the path follows from the
  // database setting alone.
  auto none = [](const char*) -> const char* { return nullptr; };
  EXPECT_EQ(*pepperPath(Config{.database = "/var/lib/pelmora/runs.db"}, none),
            "/var/lib/pelmora/pelmora-server.pepper");
  EXPECT_EQ(*pepperPath(Config{.database = "runs.db"}, none), "pelmora-server.pepper");
  // With PostgreSQL the working folder is no place for a secret: a folder must be named.
  EXPECT_FALSE(pepperPath(Config{.database = "postgres:///x?host=/run/pg"}, none));
}

}  // namespace
}  // namespace pelmora::server
