// Test programs only: an HTTPS (or plain HTTP) server on 127.0.0.1 with an
// ephemeral port, standing in for DNS provider APIs, address services and
// webhook targets. Its certificate comes from a test CA made in memory when
// the first server starts; the outbound client trusts that CA (and only this
// process does). The handler runs on the server's own thread, one request at
// a time; the received requests are kept for the test to inspect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::util::testing {

struct ReceivedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // First value of the header (any case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Path() const;   // Target up to "?"
  std::string Query() const;  // Target after "?", or empty
};

struct ServerReply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

using Handler = std::function<ServerReply(const ReceivedRequest&)>;

// Which certificate an HTTPS server shows.
enum class Certificate {
  kTrusted,     // from the test CA, for 127.0.0.1 and localhost
  kSelfSigned,  // signed by itself: fails verification
  kWrongName,   // from the test CA, but for another name only
};

struct ServerOptions {
  bool Tls = true;
  Certificate Cert = Certificate::kTrusted;
};

class HttpsTestServer {
 public:
  explicit HttpsTestServer(Handler handler, ServerOptions options = {});
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t Port() const;
  // "https://127.0.0.1:<port>" (or http://).
  std::string BaseURL() const;
  // Replaces the handler for later requests.
  void SetHandler(Handler handler);
  // Copies of the requests received so far, in order.
  std::vector<ReceivedRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The test CA's certificate (PEM). Made once per process.
const std::string& TestCACertificatePEM();

}  // namespace tarnwick::util::testing
