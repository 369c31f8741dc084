// Owners for the crypto library's contexts and keys, so that no path leaks
// one.
#pragma once

#include <memory>

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace utilz {

struct DigestCtxDeleter {
  void operator()(evp_md_ctx_st* ctx) const;
};
// An owned digest context; empty when it could not be made.
using DigestCtx = std::unique_ptr<evp_md_ctx_st, DigestCtxDeleter>;
DigestCtx NewDigestCtx();

struct PkeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyDeleter>;

}  // namespace utilz
