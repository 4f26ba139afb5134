// The admin's view of what the relay carries right now: live TCP connections
// and UDP client mappings, listed, and closed one at a time.
//
// Each loop keeps the entries it relays in a list of its own that only its
// thread touches, so relaying pays nothing for the view: no lock and no
// atomic (an entry's byte counts are plain fields its loop adds to beside
// the proxy's counters). A reader posts one job to every loop; each copies
// a few plain fields per entry of the proxies asked about, a bounded number
// per turn so that the loop's other work goes on in between, and the texts
// of the rows asked for are made afterwards on the reader's thread. A close
// is posted to the entry's loop alone.
//
// An id is the loop's number and a sequence number of that loop, fixed for
// the entry's life and never reused, so a close with the id of an entry that
// has ended finds nothing, also when a newer one took its slot or socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/proxy.h"

namespace tarnwick::base {

// What an entry copies of itself, on its loop's thread.
// IPv4 and IPv6 addresses both fit a sockaddr_in6.
struct ConnFields {
  sockaddr_in6 client{};
  socklen_t clientLen = 0;
  sockaddr_in6 target{};
  socklen_t targetLen = 0;  // 0 while a TCP target is not dialled yet
  int64_t startUnixMillis = 0;
  int64_t lastSteadyNanos = 0;  // UDP: the last datagram either way; TCP: 0
  int64_t bytesIn = 0;          // client to target
  int64_t bytesOut = 0;         // target to client
};

// A connection or mapping as the view lists it. Every method of an entry
// runs on its loop's thread.
class ListedConn {
 public:
  virtual void DescribeConn(ConnFields& f) const = 0;
  // Ends it at once, as an error would; may free the entry.
  virtual void CloseByAdmin() = 0;

  uint64_t ListedId() const { return id_; }

 protected:
  ~ListedConn() = default;

 private:
  friend void ListConn(ListedConn&, int, const TCPUDPProxyCommonConf*, bool);
  friend void UnlistConn(ListedConn&);
  friend struct ConnListAccess;
  ListedConn* prev_ = nullptr;
  ListedConn* next_ = nullptr;
  const TCPUDPProxyCommonConf* owner_ = nullptr;  // null for a reader's place mark
  uint64_t id_ = 0;  // 0 while not listed
  int loop_ = 0;
  bool udp_ = false;
};

// Puts an entry on loop `loop`'s list (that loop's thread); `owner` is the
// proxy it belongs to and must outlive the listing.
void ListConn(ListedConn& c, int loop, const TCPUDPProxyCommonConf* owner, bool udp);
// Takes it off again; an entry not listed is left alone.
void UnlistConn(ListedConn& c);

struct ConnInfo {
  uint64_t Id = 0;
  std::string Proxy;     // the proxy's key
  std::string Protocol;  // "tcp" or "udp"
  std::string Client;    // "ip:port" as the admission hook sees it
  std::string ClientHost;
  std::string Target;    // "" while a TCP target is not dialled yet
  int64_t Start = 0;     // Unix milliseconds: accepted, or the mapping made
  int64_t Last = 0;      // UDP: Unix milliseconds of the last datagram; TCP: 0
  int64_t In = 0;
  int64_t Out = 0;
  int Loop = 0;
  std::string SafeMode;  // the proxy's
};

// How long a reader waits for the loops.
inline constexpr std::chrono::seconds kConnViewWait{2};

// The entries of the given proxies on every loop, in id order: how many
// there are, and rows [offset, offset + limit) of them. Not on a loop
// thread. When a loop does not answer in time the page is empty and says so.
struct ConnPage {
  bool Complete = true;  // false when a loop did not answer in time
  int64_t Total = 0;
  std::vector<ConnInfo> Rows;
};
ConnPage ListConnections(const std::vector<std::shared_ptr<Proxy>>& proxies, int64_t offset = 0,
                         int64_t limit = INT64_MAX);
// The entry with this id, if it is still there.
std::optional<ConnInfo> FindConnection(uint64_t id);
// Closes the entry with this id if it is still there and gives what it was;
// logs the close.
std::optional<ConnInfo> CloseConnection(uint64_t id);

}  // namespace tarnwick::base
