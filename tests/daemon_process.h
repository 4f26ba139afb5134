// Runs the real binary as a child process for end-to-end tests: captures its
// standard output and error, waits for a line or for its exit, kills it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

inline std::string BinaryPath() {
  const char* p = std::getenv("TARNWICK_BINARY");
  return p ? p : "build/tarnwick";
}

// In a cross build the tests run under qemu-user, and the kernel cannot start
// the daemon's binary by itself: the emulator named here starts it. Tests of
// what qemu-user does not reproduce (the restart re-executes the binary with
// no emulator in front) skip when it is set.
inline const char* Emulator() {
  const char* e = std::getenv("TARNWICK_EMULATOR");
  return e != nullptr && *e != '\0' ? e : nullptr;
}

class DaemonProcess {
 public:
  // `inChild` runs in the child just before exec (limits, CPU affinity);
  // plain system calls only.
  explicit DaemonProcess(std::vector<std::string> args, const std::string& cwd = "",
                         const std::function<void()>& inChild = {}) {
    // Resolved before the child changes its working directory.
    std::string bin = realPath(BinaryPath());
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      if (inChild) inChild();
      std::vector<char*> argv;
      std::string emulator = Emulator() ? Emulator() : "";
      if (!emulator.empty()) argv.push_back(emulator.data());
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~DaemonProcess() {
    Kill();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads output until `needle` shows up on stdout (or stderr with fromErr).
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               bool fromErr = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if ((fromErr ? err_text_ : out_text_).find(needle) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(static_cast<int>(left.count()))) {
        return (fromErr ? err_text_ : out_text_).find(needle) != std::string::npos;
      }
    }
  }

  // Waits for the exit status; nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(20);
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return std::nullopt;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Reads whatever the daemon has written so far (a daemon whose output
  // nobody reads blocks once the pipe is full).
  void Drain() {
    for (int i = 0; i < 1000; ++i) {
      const size_t before = out_text_.size() + err_text_.size();
      pump(0);
      if (out_text_.size() + err_text_.size() == before) return;
    }
  }

  const std::string& Stdout() {
    pump(0);
    return out_text_;
  }
  const std::string& Stderr() {
    pump(0);
    return err_text_;
  }

 private:
  static std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
  }

  // Reads what is available within `ms`; false when both pipes are closed.
  bool pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(fds, 2, ms) <= 0) return out_ >= 0 || err_ >= 0;
    char buf[4096];
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0) continue;
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
        } else {
          close(fd);
          fd = -1;
          continue;
        }
      }
      open = true;
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

}  // namespace tarnwick::testing
