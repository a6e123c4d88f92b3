// The built program, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../bench/disk_support.hpp"
#include "cli/build_info.hpp"
#include "child.hpp"
#include "fixture_files.hpp"
#include "result/json.hpp"
#include "sample_run.hpp"
#include "test_files.hpp"
#include "version.hpp"

using pelmora::testing::readFile;

namespace {
struct Ran {
  int status;
  std::string out;
};
// Runs the program through the shell with stdin from /dev/null; stderr goes to a file.
// With cwd, it runs in that folder; env is put before the command (NAME='value' words).
Ran runBinary(const std::string& args, const std::string& errFile = "/dev/null", const std::string& cwd = "",
              const std::string& env = "") {
  std::string cmd = env + " " + std::string(PELMORA_BINARY) + " " + args + " </dev/null 2>" + errFile;
  if (!cwd.empty()) cmd = "cd '" + cwd + "' && " + cmd;
  auto r = pelmora::testing::runShell(cmd);
  return {r.status, r.out};
}
// A file for the binary's standard error, named for this test process: other test
// runs on the same machine use the same temporary folder at the same time.
std::string errPath(const char* what) {
  return testing::TempDir() + "pelmora-" + what + "-err-" + std::to_string(::getpid()) + ".txt";
}
}  // namespace

TEST(Binary, JsonOfflinePrintsAWellFormedRecordOnStdoutOnly) {
  std::string errFile = errPath("json");
  auto r = runBinary("-json -offline -no-disk -gpu none -no-country", errFile);
  EXPECT_EQ(r.status, 0);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["schema"], "pelmora.run/v1");
  EXPECT_EQ(j["client"]["version"], pelmora::testing::kVersion);
  EXPECT_EQ(j["client"]["os"], "linux");
  EXPECT_EQ(j["client"]["arch"], "amd64");
  EXPECT_EQ(j["country"], "off");
  EXPECT_TRUE(j["duration_ms"].is_number_integer());
  std::string started = j["started_at"];
  EXPECT_EQ(started.size(), 20u);
  EXPECT_EQ(started.back(), 'Z');
  EXPECT_EQ(r.out.back(), '\n');
  // The human report went to stderr.
  const std::string report = readFile(errFile);
  EXPECT_TRUE(report.starts_with(("Corvelle client " + pelmora::testing::kVersion + "\n\n")));
  std::remove(errFile.c_str());
  // Each result keeps exactly the warnings printed under its progress line, without
  // the "  warning: LABEL: " lead-in; a result without warnings has no such key. The
  // machine may be busy or idle: the record follows the report either way.
  std::vector<std::vector<std::string>> printed;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  [") && line.find("/6] ") != std::string::npos) printed.emplace_back();
    if (line.starts_with("  warning: ") && !printed.empty()) {
      auto colon = line.find(": ", 11);
      ASSERT_NE(colon, std::string::npos) << line;
      printed.back().push_back(line.substr(colon + 2));
    }
  }
  ASSERT_EQ(printed.size(), 6u) << report;
  ASSERT_EQ(j["results"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& res = j["results"][i];
    std::vector<std::string> kept;
    if (res.contains("warnings")) {
      kept = res["warnings"].get<std::vector<std::string>>();
      EXPECT_FALSE(kept.empty()) << "an empty list is left out";
    }
    EXPECT_EQ(kept, printed[i]) << res["test"];
  }
}

TEST(Binary, WorkerWordFollowedByAnythingIsAnUndefinedOption) {
  std::string errFile = errPath("worker");
  auto r = runBinary("--graphics-worker -list", errFile);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(readFile(errFile).starts_with("flag provided but not defined: -graphics-worker\n"));
  std::remove(errFile.c_str());
}

TEST(Binary, ExitStatuses) {
  EXPECT_EQ(runBinary("-version").status, 0);
  EXPECT_EQ(runBinary("-version").out, (pelmora::testing::kVersion + "\n"));
  EXPECT_EQ(runBinary("-nope").status, 2);
  EXPECT_EQ(runBinary("-gpu 01").status, 2);
}

TEST(Binary, ListStopsAfterTheMachineTable) {
  auto r = runBinary("-list -gpu none");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(("Corvelle client " + pelmora::testing::kVersion + "\n\n  Processor  "))) << r.out;
  EXPECT_EQ(r.out.find("Running tests"), std::string::npos);
}

TEST(Binary, ReadOnlyWithoutAReadableDriveEndsWithStatus1) {
  // A system disk that cannot be read directly (virtual, or no raw node for this user)
  // leaves a read-only run with nothing to report. With -no-disk that holds anywhere.
  std::string errFile = errPath("ro");
  auto r = runBinary("-read-only -no-disk -offline -disks none", errFile);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("[1/"), std::string::npos);
  EXPECT_EQ(readFile(errFile), "No direct read measurements were available.\n");
  std::remove(errFile.c_str());
}

TEST(Binary, MissingUsbFolderIsRefusedBeforeAnyTestWithItsAbsolutePath) {
  pelmora::testing::TempDir tmp("", "pelmora-usb-");
  const std::string dir = tmp.path();
  std::string errFile = dir + "/err.txt";
  auto r = runBinary("-offline -no-disk -gpu none -disks none -usb gone", errFile, dir);
  EXPECT_EQ(r.status, 2);
  // The current folder as the system reports it, symbolic links resolved.
  char* real = realpath(dir.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string cwd = real;
  free(real);
  EXPECT_EQ(readFile(errFile), "Cannot test the USB drive: stat " + cwd + "/gone: no such file or directory\n");
  EXPECT_EQ(r.out.find("Running tests"), std::string::npos) << r.out;
  std::remove(errFile.c_str());
  rmdir(dir.c_str());
}

// -list against every fixture machine, as a user would run it on a capture.
class ListFixture : public testing::TestWithParam<std::string> {};

TEST_P(ListFixture, PrintsTheExpectedMachineTable) {
  pelmora::testing::TempDir own;
  std::string errFile = own / "err.txt";
  auto r = runBinary("-list", errFile, "", "PELMORA_FSROOT='" + pelmora::fixtures::dir(GetParam()).string() + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(errFile), "");
  pelmora::fixtures::expectFile(GetParam(), "list.txt", r.out);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ListFixture, testing::ValuesIn(pelmora::fixtures::names()),
                         pelmora::fixtures::testName);

TEST(Binary, ACaptureServesOnlyList) {
  pelmora::testing::TempDir own;
  std::string errFile = own / "err.txt";
  std::string capture = "PELMORA_FSROOT='" + pelmora::fixtures::dir("desktop-sata-nvme-usbssd").string() + "'";
  for (const char* args : {"", "-offline -no-disk", "-read-only -disks none", "-json"}) {
    auto r = runBinary(args, errFile, "", capture);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(readFile(errFile), "PELMORA_FSROOT is set: only -list can run against a machine capture\n") << args;
  }
  auto r = runBinary("-list", errFile, "", "PELMORA_FSROOT=/nonexistent");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(readFile(errFile), "PELMORA_FSROOT: /nonexistent is not a machine capture (no root folder)\n");
  // An empty value is no capture.
  EXPECT_EQ(runBinary("-version", "/dev/null", "", "PELMORA_FSROOT=").status, 0);
}

TEST(Binary, ListAgainstACaptureRunsNoCommand) {
  // zfs and zpool that leave a mark when run; the capture's table answers instead.
  namespace fs = std::filesystem;
  pelmora::testing::TempDir own;
  const fs::path bin = own.path();
  fs::path mark = bin / "ran";
  for (const char* tool : {"zfs", "zpool"}) {
    fs::path p = bin / tool;
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "#!/bin/sh\necho \"$0 $*\" >> '%s'\n", mark.c_str());
    fclose(f);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string env = "PATH='" + bin.string() + ":/usr/bin:/bin' PELMORA_FSROOT='" +
                    pelmora::fixtures::dir("laptop-luks-zfs-lvm").string() + "'";
  auto r = runBinary("-list -disk-dir /tank/data", "/dev/null", "", env);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(mark)) << readFile(mark.string());
}

// The capture of this machine reads as the machine itself.
TEST(Binary, CaptureOfThisMachineListsAsTheMachine) {
  namespace fs = std::filesystem;
  pelmora::testing::TempDir dir;
  fs::path captured = pelmora::fixtures::captureThisMachine(dir.path());
  ASSERT_FALSE(captured.empty()) << "pelmora-capture failed";
  auto machine = runBinary("-list");
  auto capture = runBinary("-list", "/dev/null", "", "PELMORA_FSROOT='" + captured.string() + "'");
  EXPECT_EQ(machine.status, 0);
  EXPECT_EQ(capture.status, 0);
  EXPECT_EQ(capture.out, machine.out);
}

// A tarball that cannot be written whole is a failure, also when the device refuses only
// the compressor's last flush; and what the user named is removed only when it is a file.
TEST(Binary, CaptureThatCannotBeWrittenFails) {
  pelmora::testing::TempDir dir;
  const std::string err = dir / "err";
  int st = std::system((std::string(PELMORA_CAPTURE_BINARY) + " /dev/full >/dev/null 2>'" + err + "'").c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  EXPECT_EQ(readFile(err), "pelmora-capture: /dev/full: could not be written\n");
  struct stat full{};
  ASSERT_EQ(::stat("/dev/full", &full), 0) << "the device was removed";
  EXPECT_TRUE(S_ISCHR(full.st_mode));
}

// A file that could not even be opened for the tarball (here a program that is running,
// which no one may write) is the user's own, not a partial tarball: it stays.
TEST(Binary, CaptureLeavesAFileItCouldNotOpen) {
  pelmora::testing::TempDir dir;
  const std::string busy = dir / "busy.tar.gz", err = dir / "err";
  std::filesystem::copy_file("/bin/sleep", busy);
  ASSERT_EQ(::chmod(busy.c_str(), 0755), 0);
  pelmora::testing::Child running({busy, "60"}, "/dev/null", "/dev/null");
  if (int fd = ::open(busy.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "the copy of sleep did not start here (a folder without exec?)";
  }
  std::string cmd = std::string(PELMORA_CAPTURE_BINARY) + " '" + busy + "' >/dev/null 2>'" + err + "'";
  int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  EXPECT_EQ(readFile(err), "pelmora-capture: " + busy + ": could not be written\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(busy)) << "the file was removed";
}

// pelmora-capture's command line: help on standard output, a malformed line refused
// with the usage line on standard error, before anything is captured.
TEST(Binary, CaptureCommandLine) {
  const std::string usage = "usage: pelmora-capture [--serials] [OUT.tar.gz]\n";
  struct Case {
    std::string args;
    int status;
    std::string out, err;
  } cases[] = {
      {"-h", 0, usage, ""},
      {"--help", 0, usage, ""},
      {"--nope", 2, "", usage},
      {"--serials=maybe", 2, "", usage},
      {"one.tar.gz two.tar.gz", 2, "", usage},
      {"one.tar.gz --serials two.tar.gz", 2, "", usage},
  };
  pelmora::testing::TempDir dir;
  const std::string out = dir / "out", err = dir / "err";
  for (const auto& c : cases) {
    std::string cmd = "cd '" + dir.path() + "' && " + PELMORA_CAPTURE_BINARY + " " + c.args + " >'" + out + "' 2>'" +
                      err + "' </dev/null";
    int st = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << c.args;
    EXPECT_EQ(readFile(out), c.out) << c.args;
    EXPECT_EQ(readFile(err), c.err) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "one.tar.gz"));
}

// -list -json: the machine record on standard output, laid out exactly as the run
// record holds it, and the table on standard error.
TEST(Binary, ListJsonPrintsTheMachineObjectOfTheRunRecord) {
  std::string errFile = errPath("listjson");
  auto list = runBinary("-list -json", errFile);
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(readFile(errFile).starts_with(("Corvelle client " + pelmora::testing::kVersion + "\n\n  Processor  ")))
      << readFile(errFile);
  auto run = runBinary("-json -offline -no-disk -gpu none -no-country");
  ASSERT_EQ(run.status, 0);
  // The machine object of the run record, one level less indented.
  std::string machine;
  auto at = run.out.find("\n  \"machine\": {\n");
  ASSERT_NE(at, std::string::npos) << run.out;
  std::size_t pos = run.out.find('\n', at + 1) + 1;
  machine = "{\n";
  for (;;) {
    std::size_t end = run.out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = run.out.substr(pos, end - pos);
    pos = end + 1;
    if (line == "  }," || line == "  }") break;
    ASSERT_TRUE(line.starts_with("  ")) << line;
    machine += line.substr(2) + "\n";
  }
  machine += "}\n";
  EXPECT_EQ(list.out, machine);
  std::remove(errFile.c_str());
}

TEST_P(ListFixture, ListJsonPutsTheTableOnStandardError) {
  pelmora::testing::TempDir own;
  std::string errFile = own / "err.txt";
  auto r =
      runBinary("-list -json", errFile, "", "PELMORA_FSROOT='" + pelmora::fixtures::dir(GetParam()).string() + "'");
  EXPECT_EQ(r.status, 0);
  pelmora::fixtures::expectFile(GetParam(), "list.txt", readFile(errFile));
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_TRUE(j.contains("cpu")) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n  \"cpu\": {\n    \"model\": ")) << r.out;
}

TEST(Binary, AnUnusableDiskDirIsRefusedBeforeAnyTest) {
  pelmora::testing::TempDir own;
  const std::string file = own / "file", locked = own / "locked";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  // Root may write anywhere on a disk; /sys refuses even root.
  const std::string unwritable = geteuid() == 0 ? "/sys" : locked;
  struct Case {
    std::string dir, line;
  } cases[] = {
      {own.path() + "/gone", "stat " + own.path() + "/gone: no such file or directory"},
      {file, file + " is not a folder"},
      {unwritable, "createtemp " + unwritable + "/.pelmora-*.tmp: permission denied"},
  };
  std::string errFile = own / "err.txt";
  for (const auto& c : cases) {
    auto r = runBinary("-offline -gpu none -disks none -disk-dir '" + c.dir + "'", errFile);
    EXPECT_EQ(r.status, 2) << c.dir;
    EXPECT_EQ(readFile(errFile), "Cannot use the test folder: " + c.line + "\n") << c.dir;
    EXPECT_EQ(r.out.find("Running tests"), std::string::npos) << r.out;
  }
}

// A folder with less free space than its test file needs is never written to: a chosen
// folder is refused before any test, the default one has the system disk's file tests
// skipped while the rest of the run goes on.
TEST(Binary, AFolderWithoutRoomIsNeverFilled) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  pelmora::testing::TempDir own;
  const std::string small = own / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  pelmora::bench::testing::Mounted mnt;
  ASSERT_TRUE(mnt.mount("tmpfs", small, "tmpfs", "size=100m"));
  struct Case {
    std::string args, env;
    int status;
    std::string err, out;
  } cases[] = {
      {"-offline -gpu none -disks none -disk-dir '" + small + "'", "", 2,
       "Cannot use the test folder: " + small + " has 100 MiB free (needs 512 MiB)\n", ""},
      {"-offline -gpu none -disks none -no-disk -usb '" + small + "'", "", 2,
       "Cannot test the USB drive: " + small + " has 100 MiB free (needs 256 MiB)\n", ""},
      {"-offline -gpu none -disks none", "XDG_CACHE_HOME='" + small + "'", 0, "",
       "  Write test skipped: " + small +
           "/pelmora has 100 MiB free (needs 512 MiB). Choose a folder with more room "
           "with -disk-dir FOLDER.\n"},
  };
  const std::string errFile = own / "err.txt";
  for (const auto& c : cases) {
    auto r = runBinary(c.args, errFile, "", c.env);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    if (!c.err.empty()) {
      EXPECT_EQ(readFile(errFile), c.err) << c.args;
      EXPECT_EQ(r.out.find("Running tests"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Sequential write"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Running tests"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(pelmora::bench::testing::leftovers(small).empty());
    EXPECT_TRUE(pelmora::bench::testing::leftovers(small + "/pelmora").empty());
  }
}

TEST(Binary, ReadOnlySaysWhyEachDriveWasNotRead) {
  // Each line before the last names a drive the run would have read and why it did
  // not; a virtual system disk (a virtual machine, like most build machines) is one.
  std::string errFile = errPath("roreasons");
  auto list = runBinary("-list -json");
  auto machine = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_TRUE(machine.is_object());
  auto r = runBinary("-read-only -offline -disks none", errFile);
  std::string err = readFile(errFile);
  std::remove(errFile.c_str());
  if (r.status == 0) GTEST_SKIP() << "a drive of this machine could be read directly";
  ASSERT_EQ(r.status, 1) << err;
  ASSERT_TRUE(err.ends_with("No direct read measurements were available.\n")) << err;
  std::string reasons = err.substr(0, err.size() - std::string("No direct read measurements were available.\n").size());
  std::string want;
  for (const auto& d : machine["disks"])
    if (d.value("boot", false) && d.value("virtual", false))
      want += "  [" + std::to_string(d["id"].get<int>()) + "] " + d.value("model", "not identified") +
              ": not read directly: a virtual disk\n";
  if (want.empty()) {
    std::regex line("(  \\[[0-9]+\\] [^\n]+: not read directly: [^\n]+\n)*");
    EXPECT_TRUE(std::regex_match(reasons, line)) << reasons;
  } else {
    EXPECT_EQ(reasons, want);
  }
}

// A -server value no request could be sent to is refused with the usage, before the
// banner and any test; -version still answers first.
TEST(Binary, AServerThatIsNoHTTPAddressIsRefusedAtOnce) {
  pelmora::testing::TempDir own;
  const std::string errFile = own / "err.txt", usageFile = own / "usage.txt";
  ASSERT_EQ(runBinary("-h", usageFile).status, 2);
  const std::string usage = readFile(usageFile);
  ASSERT_TRUE(usage.starts_with(("Corvelle client " + pelmora::testing::kVersion + "\n\nUsage: pelmora [options]\n")))
      << usage;
  const char* bad[] = {"foo", "ftp://files.example/", "http://", "https:///runs", "results.example/api", "''"};
  for (const char* server : bad) {
    for (const char* rest : {"-offline -no-disk -gpu none -disks none", "-send run.json -yes"}) {
      auto r = runBinary(std::string("-server ") + server + " " + rest, errFile);
      EXPECT_EQ(r.status, 2) << server;
      EXPECT_EQ(r.out, "") << server;
      std::string shown = std::string(server) == "''" ? "" : server;
      EXPECT_EQ(readFile(errFile), "invalid value \"" + shown +
                                       "\" for flag -server: not an absolute http or https "
                                       "URL with a host\n" +
                                       usage)
          << server;
    }
  }
  auto version = runBinary("-version -server foo");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, (pelmora::testing::kVersion + "\n"));
}

// A graphics index the inventory does not have is refused once the machine table shows
// which there are, before any test.
TEST(Binary, AGraphicsIndexBeyondTheInventoryIsRefusedAfterTheMachineTable) {
  pelmora::testing::TempDir own;
  const std::string errFile = own / "err.txt";
  auto list = runBinary("-list -json");
  auto machine = nlohmann::json::parse(list.out, nullptr, false);
  ASSERT_TRUE(machine.is_object()) << list.out;
  const std::size_t count = machine.contains("gpus") ? machine["gpus"].size() : 0;
  const std::string table = runBinary("-list").out;
  for (std::size_t index : {count, count + 7}) {
    const std::string n = std::to_string(index);
    auto r = runBinary("-offline -no-disk -disks none -gpu " + n, errFile);
    EXPECT_EQ(r.status, 2) << n;
    EXPECT_EQ(r.out, table) << n;
    EXPECT_EQ(readFile(errFile), "gpu \"" + n + "\" is not an available graphics device\n") << n;
  }
}

// An option typed a letter or two wrong gets the nearest defined one suggested, between
// the parser's line and the usage.
TEST(Binary, AMistypedOptionGetsTheNearestOneSuggested) {
  pelmora::testing::TempDir own;
  const std::string errFile = own / "err.txt", usageFile = own / "usage.txt";
  ASSERT_EQ(runBinary("-h", usageFile).status, 2);
  const std::string usage = readFile(usageFile);
  struct Case {
    const char* arg;
    const char* name;        // as the parser names it
    const char* suggestion;  // "" for none
  } cases[] = {
      {"-ofline", "ofline", "offline"},
      {"--jsn", "jsn", "json"},
      {"-yse", "yse", "yes"},
      {"-diskdir=/tmp", "diskdir", "disk-dir"},
      {"-servr http://x", "servr", "server"},
      {"-no-dsk", "no-dsk", "no-disk"},
      {"-nope", "nope", ""},
      {"-x", "x", ""},
      {"-offline-mode", "offline-mode", ""},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.arg, errFile);
    EXPECT_EQ(r.status, 2) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    std::string want = std::string("flag provided but not defined: -") + c.name + "\n";
    if (*c.suggestion) want += std::string("did you mean -") + c.suggestion + "?\n";
    EXPECT_EQ(readFile(errFile), want + usage) << c.arg;
  }
}

// The consent question's link to what the service keeps is that of the service the run
// would go to.
TEST(Binary, TheConsentQuestionLinksThePrivacyPageOfTheChosenService) {
  pelmora::testing::TempDir own;
  const std::string file = own / "run.json";
  std::ofstream(file) << *pelmora::result::encodeJSONIndent(pelmora::testing::sampleRun());
  struct Case {
    std::string server;  // "" for none given
    std::string host, link;
  } cases[] = {
      {"", pelmora::cli::kSite, std::string(pelmora::cli::kSite) + "/privacy"},
      {pelmora::cli::kServerURL, pelmora::cli::kSite, std::string(pelmora::cli::kSite) + "/privacy"},
      {"https://results.example.org/", "results.example.org", "results.example.org/privacy"},
      {"http://127.0.0.1:8080/bench//", "127.0.0.1:8080/bench", "127.0.0.1:8080/bench/privacy"},
      {"https://me:secret@results.example.org", "results.example.org", "results.example.org/privacy"},
  };
  for (const auto& c : cases) {
    auto r = runBinary("-send '" + file + "'" + (c.server.empty() ? "" : " -server '" + c.server + "'"));
    EXPECT_EQ(r.status, 0) << c.server;
    EXPECT_EQ(r.out, "\nSend these results to " + c.host +
                         "?\nThe submission includes hardware details and measurements. Details: " + c.link +
                         " [y/N] Not sent.\n")
        << c.server;
  }
}
