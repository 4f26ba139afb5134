// One relayed TCP connection (an admitted client and its target), driven on
// one loop by its sockets' events in that loop's RelayPoller: dial (a
// literal target at once, a name through the target lookup), then relay
// both ways with half-close, then teardown. The proxy creates it, links it
// into its list (TCPProxy::ConnLink, under connMapMutex_) and hands it
// over; from then on only the loop's thread touches it, except the links.
#pragma once

#include <memory>

#include "base/relay_loop.h"
#include "base/tcp_proxy.h"

namespace tarnwick::base {

// Keep-alive period of accepted and dialled connections.
inline constexpr int kKeepAliveSeconds = 15;
// Keep-alive and no-delay, as every relayed socket has them.
void SetStreamOptions(int fd);

// A connection for an accepted client socket on loop `loop`, not started.
// `peer`: the client's address, kept for the admin's view (conn_list.h).
// `preface`: what a trusted front's PROXY header said, if one was read.
TCPProxy::ConnLink* NewTCPConn(std::shared_ptr<TCPProxy> proxy, int loop, int clientFd,
                               const sockaddr* peer, socklen_t peerLen,
                               std::unique_ptr<ClientPreface> preface = nullptr);
// Starts it; on its loop's thread.
void StartTCPConn(TCPProxy::ConnLink* c);
// StopProxy's hand-over, to be run on the connection's loop: ends it now
// (or frees one that ended while the hand-over was queued).
void StopTCPConn(TCPProxy::ConnLink* c);
RelayLoop& TCPConnLoop(TCPProxy::ConnLink* c);

}  // namespace tarnwick::base
