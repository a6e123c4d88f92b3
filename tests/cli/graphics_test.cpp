// The graphics worker and its parent. The parent's failure handling is driven by small
// shell scripts standing in for the program, under a short time limit. Longer than
// most test files: each failure of the worker is one case.
#include "cli/graphics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/dynlib.hpp"
#include "base/process.hpp"
#include "hw/gpu.hpp"

#include "child.hpp"
#include "graphics_support.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

using namespace pelmora;
using namespace pelmora::cli;
using namespace std::chrono_literals;
using result::GPUInfo;
namespace fs = std::filesystem;

namespace {

// Forces the OpenCL back end and hides every OpenCL driver from the loader, so that the
// worker's outcome does not depend on the graphics runtimes of the machine running the
// tests: with the loader installed no platform is found, without it the runtime is
// unavailable.
struct NoGraphicsRuntime {
  NoGraphicsRuntime() {
    ::setenv("PELMORA_GPU_API", "opencl", 1);
    ::setenv("OCL_ICD_VENDORS", "/nonexistent-pelmora-opencl-vendors", 1);
    if (auto lib = DynLib::open("libOpenCL.so.1")) {
      note = "OpenCL found no graphics device";
    } else {
      note = "OpenCL runtime unavailable";
      warning = "  warning: graphics: OpenCL runtime unavailable: " + lib.error().text() + "\n";
    }
  }
  ~NoGraphicsRuntime() {
    ::unsetenv("PELMORA_GPU_API");
    ::unsetenv("OCL_ICD_VENDORS");
  }
  std::string note;
  std::string warning;  // the worker's first warning line, if any
};

using pelmora::testing::gpu;
std::vector<GPUInfo> desktop() { return pelmora::testing::desktopGPUs(); }

// No child of this test process is left unreaped.
bool noZombies() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class WorkerParent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    fs::create_directories(dir);
  }

  // A stand-in for the program: a shell script with the given body.
  GraphicsWorkerLaunch script(const std::string& body, std::chrono::milliseconds limit = 5000ms) {
    fs::path p = dir / ("worker" + std::to_string(++scripts) + ".sh");
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    std::string path = p.string();
    return {[this, path]() -> Result<std::string> {
              ++started;
              return path;
            },
            limit};
  }

  pelmora::TempDir tmp{"", "pelmora-worker-"};
  fs::path dir;
  int scripts = 0;
  int started = 0;
};

}  // namespace

// ---- the worker ----

TEST(GraphicsWorker, MalformedRequestExitsTwoSilently) {
  for (const char* input : {"", "{", "not json", "[1,2]", "{\"GPUs\": 3}", "{\"GPUs\":[]} trailing"}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    EXPECT_EQ(graphicsWorker(in, out, err), 2) << input;
    EXPECT_EQ(out.str(), "") << input;
    EXPECT_EQ(err.str(), "") << input;
  }
}

TEST(GraphicsWorker, EmptyListAnswersWithNullResults) {
  std::istringstream in(R"({"GPUs":[],"Selection":"all"})");
  std::ostringstream out, err;
  EXPECT_EQ(graphicsWorker(in, out, err), 0);
  EXPECT_EQ(out.str(), "{\"GPUs\":[],\"Results\":null}\n");
  EXPECT_EQ(err.str(), "");
}

TEST(GraphicsWorker, NotesWhatItCouldNotMeasure) {
  NoGraphicsRuntime none;
  std::istringstream in(
      R"({"GPUs":[{"id":0,"model":"Intel UHD Graphics 630","kind":"integrated","vendor_id":"8086"},)"
      R"({"id":1,"model":"NVIDIA GeForce RTX 3070","kind":"discrete","vendor_id":"10de"}],"Selection":"1"})");
  std::ostringstream out, err;
  EXPECT_EQ(graphicsWorker(in, out, err), 0);
  auto j = nlohmann::json::parse(out.str());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_TRUE(j.contains("GPUs"));
  EXPECT_TRUE(j["Results"].is_null());
  EXPECT_FALSE(j["GPUs"][0].contains("note"));
  EXPECT_EQ(j["GPUs"][1]["note"], none.note);
  EXPECT_EQ(err.str(), none.warning + "  warning: NVIDIA GeForce RTX 3070: " + none.note + "\n");
}

// ---- what is said when nothing is to be tested ----

TEST(NoGraphicsMessage, Texts) {
  std::vector<GPUInfo> two = desktop();
  std::vector<GPUInfo> vm = {gpu(0, "", "1234", "virtual")};
  std::vector<GPUInfo> mixed = {gpu(0, "Intel UHD Graphics 630", "8086", "integrated"), gpu(1, "", "15ad", "virtual")};
  struct Case {
    std::vector<GPUInfo> gpus;
    const char *selection, *want;
  } cases[] = {
      {{}, "all", "No usable graphics found, skipping the graphics test."},
      {{}, "3", "No usable graphics found, skipping the graphics test."},
      {vm, "all", "Only virtual display adapters found (virtual machine), skipping the graphics test."},
      {two, "3", "No graphics device 3, skipping the graphics test."},
      {mixed, "1", "Graphics [1] is a virtual display adapter, skipping the graphics test."},
      {vm, "0", "Graphics [0] is a virtual display adapter, skipping the graphics test."},
      {vm, "5", "No graphics device 5, skipping the graphics test."},
  };
  for (const auto& c : cases) EXPECT_EQ(noGraphicsMessage(c.gpus, c.selection), c.want) << c.selection;
  EXPECT_TRUE(anyID(two, "1"));
  EXPECT_FALSE(anyID(two, "01"));
  EXPECT_FALSE(anyID(two, "2"));
}

// ---- the parent ----

TEST_F(WorkerParent, SelectionNoneDoesNothing) {
  auto gpus = desktop();
  std::ostringstream out;
  EXPECT_TRUE(measureGraphics(Context::background(), gpus, "none", out, script("exit 0")).empty());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(started, 0);
}

TEST_F(WorkerParent, NothingWantedExplainsAndStartsNoWorker) {
  struct Case {
    std::vector<GPUInfo> gpus;
    const char *selection, *want;
  } cases[] = {
      {{}, "all", "  No usable graphics found, skipping the graphics test.\n"},
      {{gpu(0, "", "1234", "virtual")},
       "all",
       "  Only virtual display adapters found (virtual machine), skipping the graphics test.\n"},
      {desktop(), "3", "  No graphics device 3, skipping the graphics test.\n"},
  };
  for (auto& c : cases) {
    std::ostringstream out;
    auto before = c.gpus;
    EXPECT_TRUE(measureGraphics(Context::background(), c.gpus, c.selection, out, script("exit 0")).empty());
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(c.gpus.size(), before.size());
    for (const auto& g : c.gpus) EXPECT_EQ(g.Note, "");
  }
  EXPECT_EQ(started, 0);
}

TEST_F(WorkerParent, FailuresBecomeNotes) {
  // Each row: the worker's behaviour, the report stream it leaves, the note.
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds limit;
    std::string wantOut;
    const char* note;
  } cases[] = {
      {"hangs", "exec sleep 30", 300ms,
       "  [Graphics] Measuring available devices\n  warning: graphics time limit reached\n",
       "graphics time limit reached"},
      {"hangs after reading the request and writing progress",
       "cat >/dev/null; echo '  [Graphics] GPU FP32 compute' >&2; exec sleep 30", 300ms,
       "  [Graphics] Measuring available devices\n  [Graphics] GPU FP32 compute\n"
       "  warning: graphics time limit reached\n",
       "graphics time limit reached"},
      {"exits non-zero", "cat >/dev/null; exit 3", 5000ms,
       "  [Graphics] Measuring available devices\n  warning: graphics worker: exit status 3\n", "graphics test failed"},
      {"exits without reading its request", "exit 1", 5000ms,
       "  [Graphics] Measuring available devices\n  warning: graphics worker: exit status 1\n", "graphics test failed"},
      {"answers with one device fewer",
       R"(cat >/dev/null; echo '{"GPUs":[{"id":0,"tested":true,"api":"opencl"}],"Results":[{"device":0,"test":"gpu.fp32/v1","value":1,"unit":"GFLOPS","samples":[1],"threads":0,"duration_ms":1}]}')",
       5000ms, "  [Graphics] Measuring available devices\n  warning: invalid response from graphics worker\n",
       "graphics test failed"},
      {"answers with nonsense", "cat >/dev/null; echo 'Segmentation fault is not JSON'", 5000ms,
       "  [Graphics] Measuring available devices\n  warning: invalid response from graphics worker\n",
       "graphics test failed"},
      {"writes more than an answer can hold", "cat >/dev/null; head -c 20000000 /dev/zero; exec sleep 30", 5000ms,
       "  [Graphics] Measuring available devices\n  warning: invalid response from graphics worker\n",
       "graphics test failed"},
      {"answers with nothing", "cat >/dev/null", 5000ms,
       "  [Graphics] Measuring available devices\n  warning: invalid response from graphics worker\n",
       "graphics test failed"},
  };
  for (const auto& c : cases) {
    auto gpus = desktop();
    std::ostringstream out;
    auto results = measureGraphics(Context::background(), gpus, "all", out, script(c.body, c.limit));
    EXPECT_TRUE(results.empty()) << c.what;
    EXPECT_EQ(out.str(), c.wantOut) << c.what;
    for (const auto& g : gpus) {
      EXPECT_EQ(g.Note, c.note) << c.what;
      EXPECT_FALSE(g.Tested) << c.what;
    }
    EXPECT_TRUE(noZombies()) << c.what;
  }
}

TEST_F(WorkerParent, CrashAfterProgressKeepsItsLines) {
  auto gpus = desktop();
  gpus[0].Note = "earlier note";  // notes are never overwritten
  std::ostringstream out;
  auto results = measureGraphics(Context::background(), gpus, "all", out,
                                 script("cat >/dev/null\n"
                                        "echo '  [Graphics] GPU FP32 compute' >&2\n"
                                        "echo '  [Graphics] GPU FP16 compute' >&2\n"
                                        "kill -SEGV $$"));
  EXPECT_TRUE(results.empty());
  std::string text = out.str();
  std::string head =
      "  [Graphics] Measuring available devices\n  [Graphics] GPU FP32 compute\n  [Graphics] GPU FP16 compute\n"
      "  warning: graphics worker: signal: ";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(gpus[0].Note, "earlier note");
  EXPECT_EQ(gpus[1].Note, "graphics test failed");
  EXPECT_TRUE(noZombies());
}

TEST_F(WorkerParent, CancelledRunKillsTheWorker) {
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    ctx.waitFor(200ms);  // not a timing check: cancelling before the start is handled the same way
    ctx.cancel();
  });
  auto gpus = desktop();
  std::ostringstream out;
  auto results = measureGraphics(ctx, gpus, "all", out, script("exec sleep 30", 20000ms));
  canceller.join();
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(out.str(), "  [Graphics] Measuring available devices\n  warning: graphics worker: signal: killed\n");
  EXPECT_EQ(gpus[1].Note, "graphics test failed");
  EXPECT_TRUE(noZombies());
}

TEST_F(WorkerParent, ExecutableNotFound) {
  auto gpus = desktop();
  std::ostringstream out;
  GraphicsWorkerLaunch launch{
      []() -> Result<std::string> { return fail("readlink /proc/self/exe: No such file or directory"); }, 1000ms};
  EXPECT_TRUE(measureGraphics(Context::background(), gpus, "1", out, launch).empty());
  EXPECT_EQ(out.str(), "  warning: graphics worker: readlink /proc/self/exe: No such file or directory\n");
  EXPECT_EQ(gpus[0].Note, "");
  EXPECT_EQ(gpus[1].Note, "graphics test failed");
}

TEST_F(WorkerParent, StartFailure) {
  auto gpus = desktop();
  std::ostringstream out;
  std::string missing = (dir / "no-such-program").string();
  GraphicsWorkerLaunch launch{[&]() -> Result<std::string> { return missing; }, 1000ms};
  EXPECT_TRUE(measureGraphics(Context::background(), gpus, "all", out, launch).empty());
  EXPECT_EQ(out.str(), "  [Graphics] Measuring available devices\n  warning: graphics worker: fork/exec " + missing +
                           ": no such file or directory\n");
  EXPECT_EQ(gpus[0].Note, "graphics test failed");
}

TEST_F(WorkerParent, SuccessCopiesTheListAndReturnsTheResults) {
  ::setenv("PELMORA_WORKER_TEST", "from the parent", 1);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);  // as the run holds it
  std::string d = dir.string();
  auto launch = script(
      "cat > '" + d +
      "/request'\n"
      "printf '%s\\n' \"$#\" \"$@\" > '" +
      d +
      "/args'\n"
      "printf '%s' \"$PELMORA_WORKER_TEST\" > '" +
      d +
      "/env'\n"
      "pwd > '" +
      d +
      "/cwd'\n"
      "grep SigBlk /proc/self/status > '" +
      d +
      "/sigblk'\n"
      "echo '  [Graphics] GPU FP32 compute' >&2\n"
      R"(echo '{"GPUs":[{"id":0,"model":"Intel UHD Graphics 630","kind":"integrated","vendor_id":"8086","note":"Vulkan device did not match this graphics chip"},)"
      R"({"id":1,"model":"NVIDIA GeForce RTX 3070","kind":"discrete","vendor_id":"10de","api":"opencl","tested":true}],)"
      R"("Results":[{"device":1,"proof":"ab","test":"gpu.fp32/v1","value":20310,"unit":"GFLOPS","samples":[20300,20310,20320],"threads":0,"duration_ms":12}]}')");
  auto gpus = desktop();
  std::ostringstream out;
  auto results = measureGraphics(Context::background(), gpus, "all", out, launch);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv("PELMORA_WORKER_TEST");

  EXPECT_EQ(out.str(), "  [Graphics] Measuring available devices\n  [Graphics] GPU FP32 compute\n");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Device, 1);
  EXPECT_EQ(results[0].Test, "gpu.fp32/v1");
  EXPECT_EQ(results[0].Value, 20310);
  EXPECT_TRUE(gpus[1].Tested);
  EXPECT_EQ(gpus[1].API, "opencl");
  EXPECT_EQ(gpus[0].Note, "Vulkan device did not match this graphics chip");

  // Exactly one argument, the request on standard input with its exact keys, the
  // parent's environment and folder, and no blocked interrupt.
  EXPECT_EQ(readFile(dir / "args"), "1\n--graphics-worker\n");
  auto request = nlohmann::json::parse(readFile(dir / "request"));
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request.size(), 2u);
  EXPECT_EQ(request["Selection"], "all");
  ASSERT_EQ(request["GPUs"].size(), 2u);
  EXPECT_EQ(request["GPUs"][1]["model"], "NVIDIA GeForce RTX 3070");
  EXPECT_EQ(request["GPUs"][1]["vendor_id"], "10de");
  EXPECT_EQ(readFile(dir / "env"), "from the parent");
  EXPECT_EQ(readFile(dir / "cwd"), fs::current_path().string() + "\n");
  EXPECT_EQ(readFile(dir / "sigblk"), "SigBlk:\t0000000000000000\n");
  EXPECT_TRUE(noZombies());
}

TEST_F(WorkerParent, NullResultsMeanNone) {
  auto gpus = desktop();
  std::ostringstream out;
  auto results = measureGraphics(
      Context::background(), gpus, "all", out,
      script(R"(cat >/dev/null; echo '{"GPUs":[{"id":0,"note":"a"},{"id":1,"note":"b"}],"Results":null}')"));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(gpus[0].Note, "a");
  EXPECT_EQ(gpus[0].Model, "");  // every field is copied over
  EXPECT_EQ(gpus[1].Note, "b");
}

// The real program as its own worker: no usable compute runtime, so both devices come
// back noted and the worker's warnings show on the report stream.
TEST_F(WorkerParent, TheProgramItselfAsWorker) {
  NoGraphicsRuntime none;
  auto gpus = desktop();
  std::ostringstream out;
  GraphicsWorkerLaunch launch{[]() -> Result<std::string> { return std::string(PELMORA_BINARY); }, kGraphicsTimeLimit};
  auto results = measureGraphics(Context::background(), gpus, "all", out, launch);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(out.str(), "  [Graphics] Measuring available devices\n" + none.warning +
                           "  warning: Intel UHD Graphics 630: " + none.note + "\n" +
                           "  warning: NVIDIA GeForce RTX 3070: " + none.note + "\n");
  EXPECT_EQ(gpus[0].Note, none.note);
  EXPECT_EQ(gpus[1].Note, none.note);
}

// A worker whose runtime left a helper holding the worker's standard output: the answer
// is taken once the worker has exited, and the helper does not outlive the call.
TEST_F(WorkerParent, HelperHoldingTheOutputNeitherDelaysNorOutlivesTheRun) {
  auto gpus = desktop();
  std::ostringstream out;
  std::string pidFile = (dir / "helper").string();
  auto results =
      measureGraphics(Context::background(), gpus, "all", out,
                      script("cat >/dev/null; sleep 30 & echo $! > '" + pidFile +
                                 "'\n"
                                 R"(echo '{"GPUs":[{"id":0,"note":"a"},{"id":1,"note":"b"}],"Results":null}')",
                             kGraphicsTimeLimit));
  EXPECT_EQ(out.str(), "  [Graphics] Measuring available devices\n");
  EXPECT_EQ(gpus[1].Note, "b");
  pid_t helper = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(helper, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line[line.rfind(')') + 2] == 'Z';
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the worker";
  if (!gone) ::kill(helper, SIGKILL);
}

// The real worker whose parent is killed while the worker is still busy (here: still
// waiting for the rest of its request, which this test holds open) ends with it.
TEST(GraphicsWorkerProcess, EndsWithItsParent) {
  int in[2], out[2], info[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe2(info, O_CLOEXEC), 0);
  std::string exe = PELMORA_BINARY;
  char* argv[] = {exe.data(), const_cast<char*>(kGraphicsWorkerArg), nullptr};
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The worker's parent, as the run would be: it starts the worker the way the run
    // does (with its own id in the environment) and waits to be killed.
    char env[64];  // no allocation after fork in a test program that may have threads
    std::snprintf(env, sizeof env, "%s=%d", kGraphicsParentEnv, static_cast<int>(::getpid()));
    char* envp[] = {env, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t worker = -1;
    if (posix_spawn(&worker, argv[0], &actions, nullptr, argv, envp) != 0) ::_exit(1);
    if (::write(info[1], &worker, sizeof worker) != sizeof worker) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(out[1]);
  ::close(info[1]);
  ::close(in[0]);
  pid_t worker = -1;
  ASSERT_EQ(::read(info[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(info[0]);
  ASSERT_EQ(::write(in[1], "{\"GPUs\":", 8), 8);  // the start of a request; the rest never comes
  std::this_thread::sleep_for(200ms);             // let it start reading; not a timing check
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The worker's end closes its standard output; the time limit of poll only keeps a
  // failing test from hanging.
  pollfd p{out[0], POLLIN, 0};
  char c;
  bool ended = ::poll(&p, 1, 10000) == 1 && ::read(out[0], &c, 1) == 0;
  EXPECT_TRUE(ended) << "the worker outlived its parent";
  ::kill(worker, SIGKILL);
  ::close(out[0]);
  ::close(in[1]);
}

// A worker whose parent is not the process named in its environment (that one has
// already gone) does no work and writes no answer.
TEST(GraphicsWorkerProcess, WhoseParentHasGoneWritesNoAnswer) {
  ProcessSpec job{{PELMORA_BINARY, kGraphicsWorkerArg}, R"({"GPUs":[],"Selection":"all"})", nullptr};
  job.env = {std::string(kGraphicsParentEnv) + "=1"};
  auto r = runProcess(Context::background().withTimeout(10s), job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->out, "");
  job.env = {std::string(kGraphicsParentEnv) + "=" + std::to_string(::getpid())};
  r = runProcess(Context::background().withTimeout(10s), job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "{\"GPUs\":[],\"Results\":null}\n");
}

// The worker's own limit: it ends even when its parent lives on and never kills it.
TEST(GraphicsWorkerProcess, OwnTimeLimit) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!bindWorkerToParent(::getppid(), 200ms)) ::_exit(3);
    for (;;) ::pause();
  }
  int status = 0;
  pid_t w = 0;
  for (int i = 0; i < 1000 && w == 0; ++i) {  // at most 10 s, so that a failure cannot hang
    w = ::waitpid(child, &status, WNOHANG);
    if (w == 0) std::this_thread::sleep_for(10ms);
  }
  if (w == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the worker ran past its own limit";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GT(kGraphicsWorkerLimit, kGraphicsTimeLimit);
}

TEST(OwnExecutable, IsTheRunningProgram) {
  auto exe = defaultGraphicsWorkerLaunch().executable();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(fs::canonical(*exe), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(defaultGraphicsWorkerLaunch().limit, 20000ms);
}

// A run as a user starts it: on a machine without graphics devices the report says so
// and no worker is started; with -gpu none it says nothing about graphics.
TEST(GraphicsRun, ReportLineOnThisMachine) {
  auto run = [](const std::string& args) {
    std::string cmd = std::string(PELMORA_BINARY) + " " + args + " </dev/null 2>/dev/null";
    return pelmora::testing::runShell(cmd).out;
  };
  const std::string line = "\n  No usable graphics found, skipping the graphics test.\n";
  const std::string measuring = "  [Graphics] Measuring available devices\n";
  std::string all = run("-offline -no-disk -no-country");
  if (hw::listGPUs(HostFs("/")).empty()) {
    EXPECT_NE(all.find(line), std::string::npos) << all;
    EXPECT_EQ(all.find(measuring), std::string::npos) << all;
  }
  std::string none = run("-offline -no-disk -no-country -gpu none");
  EXPECT_EQ(none.find("graphics"), std::string::npos) << none;
  EXPECT_EQ(none.find(measuring), std::string::npos) << none;
}
