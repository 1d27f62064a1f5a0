/*
 * Wraps an OpenSSL EVP MD5 context, held as an opaque pointer, feeding it data until the first
 * hex() call finalizes it.
 */
#include "tftp/md5_digest.h"

#include <openssl/evp.h>

#include <cstdio>

namespace quilo::tftp {

Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5Digest::update(const void* data, size_t n) {
  if (!done_ && n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// The first call finalizes and caches the text; later calls return the cache, and update ignores
// data from then on. Each snprintf writes two digits and a NUL that the next byte overwrites.
std::string Md5Digest::hex() {
  if (!done_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    char buf[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < len; ++i) snprintf(buf + 2 * i, 3, "%02x", md[i]);
    hex_.assign(buf, 2 * len);
    done_ = true;
  }
  return hex_;
}

}  // namespace quilo::tftp
