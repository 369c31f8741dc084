// The setup's check of its own executable against the signature file
// beside it.
#pragma once

#include <string>
#include <string_view>

#include "utilz/error.h"
#include "utilz/filehash.h"

namespace installer {

// Returns only when the running executable's SHA-512 digest carries a valid
// Ed25519 signature, by the built-in public key, in "<executable>.sig";
// otherwise prints the error block and ends the run through fail().
void validateSignature();

// The very bytes of the signature file that validateSignature checked in
// this run; an error when no check has passed.
utilz::Result<std::string> checkedSignature();

// The SHA-512 of the running executable that check verified, for comparing
// a copy of it without reading the setup again.
utilz::Result<utilz::Sha512Digest> checkedDigest();

// The same with another key, for tests of the failure paths.
void validateSignature(std::string_view publicKey);

// The same check for a run that reports instead of printing: logged like
// validateSignature, no console output, the failure as the result.
utilz::Error signatureError();

}  // namespace installer
