// MD5 (RFC 1321) of transferred data, through OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quilo::tftp {

class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;
  void update(const void* data, size_t n);
  // 32 lower-case hexadecimal digits; the digest ends here.
  std::string hex();

 private:
  void* ctx_;
  bool done_ = false;
  std::string hex_;
};

}  // namespace quilo::tftp
