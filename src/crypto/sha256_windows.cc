// The Windows backend: CNG (BCrypt), whose SHA-256 provider uses the CPU's SHA extensions where
// the CPU has them.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <mutex>

#include "crypto/sha256.h"

namespace tobrinel::crypto {

namespace {

// The provider is opened once for the life of the process: opening one is costly, and a provider
// handle may be shared by hashes on any number of threads.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE alg = Provider();
  // With no object buffer given, CNG allocates the hash object itself.
  impl_->ok = alg != nullptr && BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) == 0;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes a ULONG length: large inputs go in slices.
  while (impl_->ok && !data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), std::size_t{1} << 30));
    impl_->ok = BCryptHashData(impl_->hash,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0) == 0;
    data.remove_prefix(n);
  }
}

Result<Digest> Sha256::Final() {
  Digest out{};
  if (!impl_->ok ||
      BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0) != 0) {
    impl_->ok = false;
    return Fail(Error("sha256: the digest could not be computed"));
  }
  impl_->ok = false;
  return out;
}

}  // namespace tobrinel::crypto
