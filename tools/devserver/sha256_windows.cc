#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "sha256.h"

namespace tobrinel::devserver {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // With a null object buffer CNG allocates the hash object itself (Windows 7 and later).
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes a ULONG length; feed large inputs in slices.
  while (!data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::array<std::uint8_t, 32> Sha256::Final() {
  std::array<std::uint8_t, 32> out{};
  BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace tobrinel::devserver
