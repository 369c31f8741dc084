#include "signature.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>

#include "console/console.h"
#include "installer/payload.h"
#include "step.h"
#include "utilz/ed25519sig.h"
#include "utilz/filehash.h"
#include "utilz/files_dirs.h"
#include "utilz/format.h"

namespace zelk {
// The maker's public key, set by the build (see tools/zelk_sign.cc).
extern const char kPublicKey[];
}  // namespace zelk

namespace installer {

namespace {
struct checkedFile {
  std::string signature;
  utilz::Sha512Digest digest;
};
std::optional<checkedFile>& checked() {
  static std::optional<checkedFile> file;
  return file;
}
// The digest comes from the open file that the payload and the uninstaller
// are later copied from, and the signature is read once: the bytes checked
// are the bytes placed beside the uninstaller.
utilz::Error checkOwnSignature(const utilz::Ed25519Verifier& verifier) {
  auto exe = RunningExecutable();
  if (!exe.ok()) return exe.error();
  auto sig = utilz::ReadSignatureFile(exe.value()->path + ".sig");
  if (!sig.ok()) return sig.error();
  auto digest = utilz::FileSHA512(exe.value()->fd.get(), exe.value()->path);
  if (!digest.ok()) return digest.error();
  utilz::Error err = verifier.VerifyDigestWithSignature(digest.value(), sig.value());
  if (err.ok()) checked() = checkedFile{sig.value(), digest.value()};
  return err;
}

// Exact text: the verify report.
utilz::Error notChecked() { return utilz::Error::New("the setup's signature has not been checked"); }

}  // namespace

utilz::Result<std::string> checkedSignature() {
  if (!checked()) return notChecked();
  return checked()->signature;
}

utilz::Result<utilz::Sha512Digest> checkedDigest() {
  if (!checked()) return notChecked();
  return checked()->digest;
}

void validateSignature() { validateSignature(zelk::kPublicKey); }

// Exact text: console transcripts and stored logs.
void validateSignature(std::string_view publicKey) {
  stepScope step(stepLevel::info, "installer", "validateSignature", "Validating installer signature");
  printStep("» Validating installer signature... ");
  try {
    auto verifier = utilz::NewEd25519Verifier(publicKey);
    if (!verifier.ok()) {
      failStep(step.error().Error(verifier.error()).Comment("Error instantiating verifier"),
               {"⊙ Unable to create signature verifier", {"⊙ Reason:", verifier.error()}});
    }
    step.debug().Comment("Validating binary signature").Write();
    auto path = ExecutablePath();
    if (!path.ok()) {
      failStep(step.error().Error(path.error()).Comment("Error getting executable path"),
               {"⊙ Unable to get executable path", {"⊙ Reason:", path.error()}});
    }
    utilz::Error err = checkOwnSignature(*verifier.value());
    if (!err.ok()) {
      // A signature file that is not there says nothing about tampering:
      // it was left behind when the setup was copied.
      const std::string sigPath = path.value() + ".sig";
      const bool sigMissing = err.Is(ENOENT) && !utilz::FileExists(sigPath);
      failStep(step.error().Str("file", path.value()).Error(err).Comment("Error validating binary signature"),
               {"⊙ Installer signature validation failed",
                {"⊙ Reason:", err},
                sigMissing ? failDetail("⊙ The signature file must lie beside the setup, as", sigPath)
                           : failDetail("⊙ This installer may have been tampered with")});
    }
  } catch (const std::exception& fault) {
    failStep(step.error().Comment("Recovered from panic: %v", fault.what()),
             {{"⊙ Signature validation failed due to panic:", fault.what()}});
  }
  step.info().Comment("Installer signature validated successfully").Write();
  printDone();
  printNewline();
}

// Exact text: stored logs and the verify report.
utilz::Error signatureError() {
  stepScope step(stepLevel::info, "installer", "validateSignature", "Validating installer signature");
  utilz::Error err;
  try {
    auto verifier = utilz::NewEd25519Verifier(zelk::kPublicKey);
    err = verifier.ok() ? checkOwnSignature(*verifier.value()) : verifier.error();
  } catch (const std::exception& fault) {
    err = utilz::Error::New(utilz::Sprintf("signature validation failed due to panic: %v", fault.what()));
  }
  if (!err.ok()) {
    step.error().Error(err).Comment("Error validating binary signature").Write();
    return err;
  }
  step.info().Comment("Installer signature validated successfully").Write();
  return {};
}

}  // namespace installer
