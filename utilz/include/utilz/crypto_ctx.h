// Owners for the crypto library's contexts and keys, so that no path leaks
// one.
#pragma once

#include <memory>

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace utilz {

// Frees a digest context.
struct DigestCtxDeleter {
  void operator()(evp_md_ctx_st* ctx) const;
};
// An owned digest context; empty when it could not be made.
using DigestCtx = std::unique_ptr<evp_md_ctx_st, DigestCtxDeleter>;
// A new digest context, empty when the crypto library could not make one.
DigestCtx NewDigestCtx();

// Frees a key.
struct PkeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
// An owned key of the crypto library.
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyDeleter>;

}  // namespace utilz
