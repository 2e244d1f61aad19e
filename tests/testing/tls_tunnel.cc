/*
 * Builds a throwaway certificate authority and server certificate in memory with OpenSSL, then
 * runs a TLS-terminating forwarder on loopback with Asio. The PEM text from the first half
 * configures the server context of the second. Each accepted socket becomes a Pipe that
 * handshakes, connects to the plain target and then copies bytes both ways until either side fails
 * or closes. All handlers run on the one thread the tunnel starts, so they share sockets and
 * buffers without locks.
 */
#include "testing/tls_tunnel.h"

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <stdexcept>
#include <thread>

namespace tobrinel::testing {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string Pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// With no cipher given the key is written unencrypted, so the tunnel can load it without a
// password callback.
std::string Pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// The context gives OpenSSL the subject and issuer certificates, from which it computes values
// such as "hash" and "keyid". X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must give an issuer, sign and free. Version 2
// means X.509 v3, as the field counts from zero; extensions need v3. The start lies an hour back
// to tolerate small clock differences.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return c;
}

}  // namespace

TestCertificates MakeTestCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(ca_key != nullptr && key != nullptr, "key generation");
  X509* ca = NewCert(ca_key, "Tobrinel Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server certificate's "keyid" extension, which copies this identifier from the
  // CA.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the issuer and every extension.
  Check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "CA signature");

  X509* cert = NewCert(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExt(cert, ca, NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "server signature");

  TestCertificates out{Pem(ca), Pem(cert), Pem(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

namespace {

// Owned only by the handlers in flight: each captures a shared_ptr, so the pipe is destroyed once
// no operation is pending.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(tcp::socket s, ssl::context& ctx, asio::io_context& io)
      : tls_(std::move(s), ctx), plain_(io) {}

  void Start(tcp::endpoint target) {
    auto self = shared_from_this();
    tls_.async_handshake(ssl::stream_base::server, [self, target](error_code ec) {
      if (ec) return self->Stop();
      self->plain_.async_connect(target, [self](error_code ec) {
        if (ec) return self->Stop();
        self->Up();
        self->Down();
      });
    });
  }

 private:
  void Up() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(up_), [self](error_code ec, std::size_t n) {
      if (ec) return self->Stop();
      // The next read starts only after all n bytes are written, since both use the same buffer; a
      // slow receiver thus holds back the sender.
      asio::async_write(self->plain_, asio::buffer(self->up_, n),
                        [self](error_code ec, std::size_t) {
                          if (ec) return self->Stop();
                          self->Up();
                        });
    });
  }

  void Down() {
    auto self = shared_from_this();
    plain_.async_read_some(asio::buffer(down_), [self](error_code ec, std::size_t n) {
      if (ec) return self->Stop();
      asio::async_write(self->tls_, asio::buffer(self->down_, n),
                        [self](error_code ec, std::size_t) {
                          if (ec) return self->Stop();
                          self->Down();
                        });
    });
  }

  // End of stream counts as an error too, so one side closing ends both directions. The other
  // direction's pending operation then fails and calls this again, which is harmless because close
  // errors go into ec.
  void Stop() {
    error_code ec;
    tls_.lowest_layer().close(ec);
    plain_.close(ec);
  }

  ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  std::array<char, 16384> up_{}, down_{};
};

}  // namespace

struct TlsTunnel::Impl {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  std::thread thread;

  // Re-arms itself after each connection, which also keeps io.run() from running out of work.
  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Pipe>(std::move(s), ctx, io)->Start(target);
      Accept();
    });
  }
};

TlsTunnel::TlsTunnel(const TestCertificates& certs, int target_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain(asio::buffer(certs.cert_pem));
  impl_->ctx.use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  auto loopback = asio::ip::make_address("127.0.0.1");
  impl_->target = tcp::endpoint(loopback, static_cast<unsigned short>(target_port));
  impl_->acceptor.open(tcp::v4());
  // Port 0 lets the system pick a free port, which Port() reads back.
  impl_->acceptor.bind(tcp::endpoint(loopback, 0));
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is nothing to wait
  // for.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stops without waiting for open connections; the join ensures no handler still uses impl_ when it
// is destroyed.
TlsTunnel::~TlsTunnel() {
  impl_->io.stop();
  impl_->thread.join();
}

int TlsTunnel::Port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tobrinel::testing
