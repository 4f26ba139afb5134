#include "web/api_restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/thread_annotations.h"
#include "fileutils/fileutils.h"
#include "web/testing/restart.h"

namespace tarnwick::web {
namespace {

core::Mutex argsMutex;
std::vector<std::string> savedArgs GUARDED_BY(argsMutex);

core::Mutex actionMutex;
RestartAction restartAction GUARDED_BY(actionMutex);  // empty: the real restart
std::atomic<bool> restartArmed{false};
std::atomic<int> restartExitStatus{0};

std::vector<std::string> readCmdline() {
  const auto read = fileutils::ReadTextFromFile("/proc/self/cmdline");
  const std::string all = read.ok() ? *read : std::string();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

core::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  size_t pos = 0;
  while (!path.empty() && pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    pos = end + 1;
  }
  return core::Errorf("exec: %q: executable file not found in $PATH", name);
}

// Closes every descriptor from `from` on except `keep`. Only async-signal-safe
// calls: this runs in the child between fork and exec.
void closeFrom(int from, int keep) {
  auto closeRange = [](int lo, int hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    // Through syscall(): older C libraries (some router toolchains) lack the wrapper.
    if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0u) == 0) return;
#endif
    struct rlimit rl {};
    int max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(max)) {
      max = static_cast<int>(rl.rlim_cur);
    }
    for (int fd = lo; fd <= hi && fd < max; ++fd) ::close(fd);
  };
  constexpr int kTop = 0x7fffffff;
  if (keep >= from) {
    closeRange(from, keep - 1);
    closeRange(keep + 1, kTop);
  } else {
    closeRange(from, kTop);
  }
}

[[noreturn]] void childExec(const char* program, const char* fallback, char* const* argv,
                            int errorFd, pid_t waitFor) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  closeFrom(3, errorFd);

  if (waitFor > 0) {
    // Our parent leaves the process tree only after its descriptors (the
    // listening sockets among them) are closed. Bounded to ten seconds.
    const struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000 && ::getppid() == waitFor; ++i) ::nanosleep(&tick, nullptr);
  }

  ::execv(program, argv);
  int err = errno;
  if (fallback != nullptr) {
    ::execv(fallback, argv);
    err = errno;
  }
  if (errorFd >= 0) {
    ssize_t ignored = ::write(errorFd, &err, sizeof err);
    (void)ignored;
  }
  ::_exit(127);
}

void realRestart(const std::vector<std::string>& args) {
  if (const int status = restartExitStatus.load(); status != 0) {
    std::fflush(stdout);
    ::_exit(status);
  }
  StartOptions options;
  options.afterThisProcessEnds = true;
  options.fallbackProgram = "/proc/self/exe";
  auto started = OpenProgramOrFile(args, options);  // the outcome changes nothing
  (void)started;
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

void SetRestartExitStatus(int status) { restartExitStatus.store(status); }

void SetProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  core::MutexLock lock(argsMutex);
  savedArgs = std::move(args);
}

std::vector<std::string> ProgramArguments() {
  {
    core::MutexLock lock(argsMutex);
    if (!savedArgs.empty()) return savedArgs;
  }
  return readCmdline();
}

core::Result<pid_t> OpenProgramOrFile(const std::vector<std::string>& args,
                                      const StartOptions& options) {
  if (args.empty() || args[0].empty()) return core::Errorf("exec: no command");
  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::string program;
  auto found = lookPath(args[0]);
  if (found.ok()) {
    program = *found;
  } else if (options.fallbackProgram.empty()) {
    return found.error();
  } else {
    program = options.fallbackProgram;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* fallback = options.fallbackProgram.empty() ? nullptr : options.fallbackProgram.c_str();

  // The exec outcome comes back through a close-on-exec pipe: EOF means the
  // program runs. A child that waits for us to end cannot be waited for.
  int errorPipe[2] = {-1, -1};
  if (!options.afterThisProcessEnds && ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    return core::Errorf("pipe: %s", std::strerror(errno));
  }
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (errorPipe[0] >= 0) {
      ::close(errorPipe[0]);
      ::close(errorPipe[1]);
    }
    return core::Errorf("fork: %s", std::strerror(err));
  }
  if (pid == 0) {
    if (errorPipe[0] >= 0) ::close(errorPipe[0]);
    childExec(program.c_str(), fallback, argv.data(), errorPipe[1],
              options.afterThisProcessEnds ? self : 0);
  }
  if (errorPipe[0] < 0) return pid;
  ::close(errorPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return core::Errorf("fork/exec %s: %s", program, std::strerror(childErr));
  }
  return pid;
}

bool RestartProgramOnce() {
  if (restartArmed.exchange(true)) return false;
  RestartAction action;
  {
    core::MutexLock lock(actionMutex);
    action = restartAction;
  }
  std::vector<std::string> args = ProgramArguments();
  std::thread([action = std::move(action), args = std::move(args)] {
    if (action) {
      action(args);
    } else {
      realRestart(args);
    }
  }).detach();
  return true;
}

void SetRestartActionForTest(RestartAction action) {
  core::MutexLock lock(actionMutex);
  restartAction = std::move(action);
}

void ResetRestartForTest() { restartArmed.store(false); }

}  // namespace tarnwick::web
