// Test programs only: a DNS server of the test's own. A network namespace
// made for the test, joined to this one by a veth pair (a /30 in 10.231/16
// chosen from the process id, so tests running side by side keep apart),
// with dnsmasq inside serving the zone example.test: authoritatively, with
// ns1.example.test as its server, from a hosts file the test rewrites.
// Traffic to it never leaves the pair. Needs root, iproute2 and dnsmasq;
// Start says why when it cannot be had.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "ddns/record_lookup.h"

namespace tarnwick::ddns::testing {

class DnsNamespace {
 public:
  DnsNamespace() {
    // Names and addresses differ per instance too: the kernel drops an
    // earlier instance's namespace and links only some time after its end.
    static int instances = 0;
    const int n = instances++ % 8;
    const int id = (getpid() * 8 + n) % (256 * 64);
    const std::string net = core::Sprintf("10.231.%d.", id / 64);
    hostSide_ = net + std::to_string(id % 64 * 4 + 1);
    server_ = net + std::to_string(id % 64 * 4 + 2);
    ns_ = core::Sprintf("twdns%d-%d", getpid(), n);
    veth_ = core::Sprintf("twd%dx%d", getpid(), n);
    dir_ = core::Sprintf("/tmp/twdns-%d-%d", getpid(), n);
  }
  DnsNamespace(const DnsNamespace&) = delete;
  DnsNamespace& operator=(const DnsNamespace&) = delete;
  ~DnsNamespace() {
    Stop();
    if (made_) run("ip netns del " + ns_);
    run("rm -rf " + dir_);
  }

  // Makes the namespace and starts the server; false with the reason when
  // this machine does not allow it.
  bool Start(std::string* why) {
    if (geteuid() != 0) return fail(why, "network namespaces need root");
    if (!run("command -v ip && command -v dnsmasq")) return fail(why, "iproute2 or dnsmasq is missing");
    if (!run("ip netns add " + ns_)) return fail(why, "ip netns add failed");
    made_ = true;
    const std::string in = "ip netns exec " + ns_ + " ";
    const bool linked = run("ip link add " + veth_ + "a type veth peer name " + veth_ + "b") &&
                        run("ip link set " + veth_ + "b netns " + ns_) &&
                        run("ip addr add " + hostSide_ + "/30 dev " + veth_ + "a") &&
                        run("ip link set " + veth_ + "a up") &&
                        run(in + "ip addr add " + server_ + "/30 dev " + veth_ + "b") &&
                        run(in + "ip link set " + veth_ + "b up") && run(in + "ip link set lo up");
    if (!linked) return fail(why, "the veth pair could not be set up");
    run("mkdir -p " + dir_);
    SetHosts({});
    if (!Resume()) return fail(why, "dnsmasq did not answer");
    return true;
  }

  // The server's address, for a task's CheckResolver or the host resolver.
  const std::string& Server() const { return server_; }

  // Replaces what the zone holds: name (under example.test) -> addresses.
  // Returns once the server answers from the new file.
  void SetHosts(const std::map<std::string, std::vector<std::string>>& records) {
    ++serial_;
    {
      std::ofstream f(dir_ + "/hosts.new");
      f << server_ << " ns1.example.test\n" << probeAddress() << " serial.example.test\n";
      for (const auto& [name, addrs] : records)
        for (const std::string& a : addrs) f << a << ' ' << name << '\n';
    }
    std::rename((dir_ + "/hosts.new").c_str(), (dir_ + "/hosts").c_str());
    if (pid_ > 0) {
      kill(pid_, SIGHUP);
      waitForSerial();
    }
  }

  // Stops the server; nothing listens at Server() afterwards.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Starts (again) the server on the current hosts file.
  bool Resume() {
    const std::vector<std::string> args = {
        "ip", "netns", "exec", ns_, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", "--addn-hosts=" + dir_ + "/hosts", "--listen-address=" + server_, "--bind-interfaces",
        "--local=/example.test/", "--local-ttl=60", "--auth-zone=example.test",
        "--auth-server=ns1.example.test," + server_, "--user=root", "--pid-file", "--log-facility=" + dir_ + "/log"};
    std::vector<char*> argv;  // made before fork: the child only execs
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0 && waitForSerial();
  }

 private:
  static bool run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }
  static bool fail(std::string* why, const char* reason) {
    *why = reason;
    return false;
  }
  std::string probeAddress() const { return core::Sprintf("198.51.100.%d", serial_ % 250 + 1); }

  // Until the probe name answers with this serial's address (at most 5 s).
  bool waitForSerial() {
    RecordLookup lookup(server_, std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = lookup.Query("serial.example.test", "example.test", false);
      if (got.ok() && *got == std::vector<std::string>{probeAddress()}) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string ns_, veth_, dir_, hostSide_, server_;
  bool made_ = false;
  pid_t pid_ = -1;
  int serial_ = 0;
};

}  // namespace tarnwick::ddns::testing
