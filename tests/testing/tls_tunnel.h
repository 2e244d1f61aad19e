// TLS in front of a plain loopback server, for tests of wss:// (Linux only; OpenSSL): a CA made
// at run time, a server certificate it signed for 127.0.0.1 and localhost, and a tunnel that
// accepts TLS and passes the bytes on to the plain server.
#pragma once

#include <memory>
#include <string>

namespace tobrinel::testing {

struct TestCertificates {
  std::string ca_pem;    // the CA's certificate: what a client is told to trust
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key
};
// A fresh CA and server certificate (P-256 keys, valid for a day).
TestCertificates MakeTestCertificates();

class TlsTunnel {
 public:
  // Listens on 127.0.0.1 and forwards every connection to 127.0.0.1:target_port.
  TlsTunnel(const TestCertificates& certs, int target_port);
  ~TlsTunnel();
  TlsTunnel(const TlsTunnel&) = delete;
  TlsTunnel& operator=(const TlsTunnel&) = delete;

  int Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tobrinel::testing
