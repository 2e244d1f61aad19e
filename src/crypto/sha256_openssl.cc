// The Linux backend: OpenSSL's EVP interface, which dispatches to the SHA extensions (or AVX2 code)
// of the CPU it runs on.
#include <openssl/evp.h>

#include "crypto/sha256.h"

namespace tobrinel::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->ok = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  if (impl_->ok && !data.empty()) {
    impl_->ok = EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) == 1;
  }
}

Result<Digest> Sha256::Final() {
  Digest out{};
  unsigned int n = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1 || n != out.size()) {
    impl_->ok = false;
    return Fail(Error("sha256: the digest could not be computed"));
  }
  impl_->ok = false;
  return out;
}

}  // namespace tobrinel::crypto
