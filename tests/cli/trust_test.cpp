// The built program sending to a service whose certificate a private authority signed:
// trusted through the variables curl and Go read, refused without them, and a hint when
// the machine has no trusted certificates at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "local_server.hpp"
#include "result/json.hpp"
#include "sample_run.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

namespace pelmora::cli {
namespace {

using pelmora::testing::LocalServer;
using pelmora::testing::TempDir;

struct Sent {
  int status;
  std::string out;
};

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pelmora::testing::makePrivateCA(dir_.path(), ca_, cert_, key_))
      GTEST_SKIP() << "openssl could not make the certificates";
    srv_ = std::make_unique<LocalServer>(cert_, key_);
    srv_->answer(201, R"({"id":"r1","url":"https://example.test/r/1","status":"ok"})");
    run_ = dir_ / "run.json";
    std::ofstream(run_) << *result::encodeJSONIndent(pelmora::testing::sampleRun());
  }

  // "pelmora -send RUN -yes -server URL" with env before it (NAME='value' words) and
  // every trust variable cleared first; wrap, when set, runs the command through it.
  Sent send(const std::string& env, const std::string& wrap = "") {
    const std::string out = dir_ / "out";
    std::string cmd = "env -u SSL_CERT_FILE -u SSL_CERT_DIR -u CURL_CA_BUNDLE " + env + " '" +
                      std::string(PELMORA_BINARY) + "' -send '" + run_ + "' -yes -server " + url() + " </dev/null >'" +
                      out + "' 2>&1";
    if (!wrap.empty()) cmd = wrap + " \"" + cmd + "\"";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(out)};
  }
  std::string url() const { return srv_->url("https"); }
  std::string refusal(const std::string& why) const {
    return "Could not send the results: Post \"" + url() + "/api/v1/runs\": " + why +
           "\nSend them later with: pelmora -send " + run_ + " -server " + url() + "\n";
  }

  TempDir dir_;
  std::string ca_, cert_, key_, run_;
  std::unique_ptr<LocalServer> srv_;
};

TEST_F(Trust, EachVariableNamesTheAuthorityToTrust) {
  const std::string sent = "\nYour results: https://example.test/r/1\n";
  struct Case {
    std::string env;
    int status;
    std::string out;
  } cases[] = {
      {"", 1, refusal("SSL certificate problem: unable to get local issuer certificate")},
      {"SSL_CERT_FILE='" + ca_ + "'", 0, sent},
      {"CURL_CA_BUNDLE='" + ca_ + "'", 0, sent},
      {"SSL_CERT_DIR='" + (dir_ / "cas") + "'", 0, sent},
      // A folder of other certificates: still the system's store, which does not know it.
      {"SSL_CERT_DIR='" + dir_.path() + "/none'", 1,
       refusal("SSL certificate problem: unable to get local issuer certificate")},
      {"SSL_CERT_FILE='" + dir_.path() + "/missing.pem'", 1,
       refusal("error setting certificate file: " + dir_.path() + "/missing.pem (named by SSL_CERT_FILE)")},
  };
  for (const auto& c : cases) {
    auto r = send(c.env);
    EXPECT_EQ(r.status, c.status) << c.env;
    EXPECT_EQ(r.out, c.out) << c.env;
  }
}

// A machine without the ca-certificates package: /etc/ssl/certs hidden by an empty
// folder in a mount namespace of the program's own.
TEST_F(Trust, WithoutTrustedCertificatesTheErrorSaysWhatToInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string hide = "unshare -m sh -c 'mount -t tmpfs none /etc/ssl/certs && exec \"$0\" \"$@\"' sh -c";
  if (std::system("unshare -m sh -c 'mount -t tmpfs none /etc/ssl/certs' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace here";
  auto r = send("", hide);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, refusal("error setting certificate file: /etc/ssl/certs/ca-certificates.crt (no trusted "
                           "certificates: install the ca-certificates package, or name a file of them in "
                           "SSL_CERT_FILE)"));
  // The private authority alone still serves.
  r = send("SSL_CERT_DIR='" + (dir_ / "cas") + "'", hide);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace pelmora::cli
