// Ed25519 verification of detached signatures over a file's SHA-512 digest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "utilz/error.h"
#include "utilz/filehash.h"

namespace utilz {

// Checks a file against its signature file. Implementations are immutable
// and may be shared between threads.
class Ed25519Verifier {
 public:
  virtual ~Ed25519Verifier() = default;

  // Hashes the file at path with SHA-512, reads the raw 64-byte signature
  // from sigPath and verifies it over the 64 digest bytes (pure Ed25519).
  // Errors of hashing and reading come back unchanged; any failed
  // verification is "invalid signature". Throws std::invalid_argument when
  // the verifier's key is not 32 bytes: that is the caller's bug.
  virtual Error VerifyFile(const std::string& path, const std::string& sigPath) const = 0;

  // The same for a file already open and a signature already read (see
  // ReadSignatureFile): the digest comes from fd's whole content and the
  // signature is the caller's bytes, so what is verified is exactly what the
  // caller goes on to use. path only names the file in errors.
  virtual Error VerifyOpenFileWithSignature(int fd, const std::string& path, std::string_view signature) const = 0;

  // The same for a digest the caller already made, so a file it goes on to
  // compare is not read twice.
  virtual Error VerifyDigestWithSignature(const Sha512Digest& digest, std::string_view signature) const = 0;
};

// A verifier for the public key given as standard base64 text. A decoding
// error is returned as is; the key's length is checked only when verifying.
Result<std::shared_ptr<Ed25519Verifier>> NewEd25519Verifier(std::string_view base64Key);

// The content of a signature file, read once: never blocking on the open,
// only from a regular file (else "<path>: not a regular file"), and at most
// one byte more than a signature, so a longer file fails verification
// without being read whole.
Result<std::string> ReadSignatureFile(const std::string& sigPath);

// Pure Ed25519 verification of sig over message. False for any signature
// that does not verify, including one that is not 64 bytes. Throws
// std::invalid_argument when pubKey is not 32 bytes.
bool Ed25519Verify(std::span<const std::uint8_t> pubKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> sig);

}  // namespace utilz
