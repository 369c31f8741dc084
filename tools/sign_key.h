// The release key's file: an Ed25519 private key in PEM form, and the
// base64 text of its public half.
#pragma once

#include <string>
#include <string_view>

#include "utilz/crypto_ctx.h"
#include "utilz/error.h"

namespace zelk {

// The key in pem; name only names it in the error, which is the same for
// every text that is not an Ed25519 private key.
utilz::Result<utilz::PkeyPtr> SigningKeyFromPEM(std::string_view pem, const std::string& name);

// The whole file at path: a key file, or a file the tool wrote.
utilz::Result<std::string> ReadFile(const std::string& path);

// The key in the file at path.
utilz::Result<utilz::PkeyPtr> LoadSigningKey(const std::string& path);

// The public half of key as standard base64 (44 characters).
utilz::Result<std::string> PublicKeyBase64(evp_pkey_st* key);

}  // namespace zelk
