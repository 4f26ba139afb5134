#include "util/testing/https_test_server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/http_client.h"
#include "util/testing/seams.h"

namespace tarnwick::util::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuerKey (issuer null: self-signed).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const char* altNames) {
  static long serial = 1;
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), signer, NID_subject_alt_name, altNames);
  }
  check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return c;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string certPEM(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  return bioText(bio);
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

struct Identity {
  std::string CertPEM;
  std::string KeyPEM;
};

// One CA per process, made on first use and trusted by the outbound client
// from then on; one server identity of each kind.
struct TestPKI {
  std::string CAPEM;
  Identity Trusted, SelfSigned, WrongName;

  TestPKI() {
    Key caKey = newKey();
    Cert ca = makeCert(caKey.get(), "tarnwick test CA", nullptr, nullptr, true, nullptr);
    CAPEM = certPEM(ca.get());
    auto issue = [&](const char* alt, bool selfSigned) {
      Key k = newKey();
      Cert c = selfSigned ? makeCert(k.get(), "127.0.0.1", nullptr, nullptr, false, alt)
                          : makeCert(k.get(), "127.0.0.1", ca.get(), caKey.get(), false, alt);
      return Identity{certPEM(c.get()), keyPEM(k.get())};
    };
    Trusted = issue("IP:127.0.0.1,DNS:localhost", false);
    SelfSigned = issue("IP:127.0.0.1,DNS:localhost", true);
    WrongName = issue("DNS:wrong.invalid", false);
    TrustExtraCAForTest(CAPEM);
  }
};

TestPKI& pki() {
  static TestPKI p;
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (lower(n) == lower(name)) return true;
  }
  return false;
}

std::string ReceivedRequest::Path() const { return Target.substr(0, Target.find('?')); }

std::string ReceivedRequest::Query() const {
  const size_t q = Target.find('?');
  return q == std::string::npos ? "" : Target.substr(q + 1);
}

const std::string& TestCACertificatePEM() { return pki().CAPEM; }

struct HttpsTestServer::Impl {
  ServerOptions options;
  net::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  Handler handler;                        // guarded by mutex
  std::vector<ReceivedRequest> requests;  // guarded by mutex

  template <class Stream>
  net::awaitable<void> serve(Stream& stream, beast::tcp_stream& lowest) {
    beast::flat_buffer buffer;
    while (true) {
      lowest.expires_after(std::chrono::seconds(10));
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      auto& req = parser.get();
      ReceivedRequest r;
      r.Method = std::string(req.method_string());
      r.Target = std::string(req.target());
      for (const auto& f : req) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.Body = req.body();
      Handler h;
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        h = handler;
      }
      ServerReply reply = h ? h(r) : ServerReply{404, {}, ""};
      http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
      for (const auto& [name, value] : reply.Headers) res.set(name, value);
      res.body() = std::move(reply.Body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      lowest.expires_after(std::chrono::seconds(10));
      auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  net::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream plain(std::move(socket));
    if (!options.Tls) {
      co_await serve(plain, plain);
      plain.socket().shutdown(tcp::socket::shutdown_both);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // e.g. the client refused the certificate
    co_await serve(stream, beast::get_lowest_layer(stream));
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
  }

  net::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(io, session(std::move(socket)), net::detached);
    }
  }
};

HttpsTestServer::HttpsTestServer(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->handler = std::move(handler);
  if (options.Tls) {
    const TestPKI& p = pki();
    const Identity& id = options.Cert == Certificate::kTrusted    ? p.Trusted
                         : options.Cert == Certificate::kSelfSigned ? p.SelfSigned
                                                                    : p.WrongName;
    impl_->tls.use_certificate_chain(net::buffer(id.CertPEM));
    impl_->tls.use_private_key(net::buffer(id.KeyPEM), ssl::context::pem);
  }
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->acceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t HttpsTestServer::Port() const { return impl_->port; }

std::string HttpsTestServer::BaseURL() const {
  return std::string(impl_->options.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

void HttpsTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> HttpsTestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void HttpsTestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace tarnwick::util::testing
