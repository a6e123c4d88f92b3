// Where the key pepper lives when no file is named, and a named file that does not exist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "server/config.hpp"
#include "server/keys.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using testing::TempDir;

TEST(Pepper, DefaultsToTheStateFolder) {
  struct Case {
    const char* db;
    const char* stateDirectory;  // $STATE_DIRECTORY, or nullptr
    const char* want;            // the path, or the start of the error
  } cases[] = {
      {"/var/lib/pelmora-server/runs.db", "/var/lib/pelmora-server", "/var/lib/pelmora-server/pelmora-server.pepper"},
      {"postgres:///pelmora", "/var/lib/pelmora-server", "/var/lib/pelmora-server/pelmora-server.pepper"},
      // systemd may list several folders, separated by colons: the first is the unit's own.
      {"postgres:///pelmora", "/var/lib/a:/var/lib/b", "/var/lib/a/pelmora-server.pepper"},
      {"/srv/data/runs.db", nullptr, "/srv/data/pelmora-server.pepper"},
      {"runs.db", nullptr, "pelmora-server.pepper"},
      {"postgres:///pelmora", nullptr,
       "no folder for the key pepper: with a PostgreSQL database give -pepper-file (or run under systemd with "
       "StateDirectory=)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.database = c.db;
    auto path = pepperPath(cfg, [&](const char* name) -> const char* {
      return std::string(name) == "STATE_DIRECTORY" ? c.stateDirectory : nullptr;
    });
    if (path)
      EXPECT_EQ(*path, c.want) << c.db;
    else
      EXPECT_EQ(path.error().text(), c.want) << c.db;
  }
}

TEST(Pepper, ANamedFileThatIsMissingIsMade) {
  TempDir dir;
  std::string file = dir / "secret.pepper";
  auto made = loadPepper("", file, "");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*loadPepper("", file, ""), *made);  // and read again the next time
  // A folder that is not there is an error, not a silent new place.
  auto nowhere = loadPepper("", dir / "no/such/folder/secret.pepper", "");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().text().find("create the key pepper"), std::string::npos) << nowhere.error().text();
  // Reading only, as a restore does, never makes one.
  auto only = readPepperFile(dir / "other.pepper");
  ASSERT_FALSE(only);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.pepper"));
}

}  // namespace
}  // namespace pelmora::server
