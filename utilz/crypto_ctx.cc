/*
 * Deleters that free the OpenSSL digest contexts and keys held by DigestCtx and PkeyPtr.
 */
#include "utilz/crypto_ctx.h"

#include <openssl/evp.h>

namespace utilz {

void DigestCtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

DigestCtx NewDigestCtx() { return DigestCtx(EVP_MD_CTX_new()); }

void PkeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

}  // namespace utilz
