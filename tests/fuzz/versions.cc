// The installed daemon's "version" output as the downgrade guard reads it,
// and semantic versions with their order and constraints.
//
// Input: the daemon's output, then up to two more versions and a
// constraint, separated by line feeds.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "utilz/versions.h"
#include "versionprobe.h"

namespace {

int sign(int c) { return (c > 0) - (c < 0); }

std::string text(const utilz::SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.preRelease.size(); ++i) s += (i == 0 ? "-" : ".") + v.preRelease[i];
  return s;
}

void checkProbe(std::string_view output) {
  auto got = installer::versionFromOutput("/opt/zelkd", output);
  if (!got.ok()) return;
  const std::string& v = got.value();
  FUZZ_CHECK(!v.empty() && v.front() > ' ' && v.back() > ' ', "version %s not trimmed", v.c_str());
  FUZZ_CHECK(output.find(v) != std::string_view::npos, "version %s not from the output", v.c_str());
  FUZZ_CHECK(utilz::ParseVersion(v).ok(), "probe took %s, which does not parse", v.c_str());
  // The guard refuses exactly the versions above the packaged one that the
  // constraint's pre-release rule lets through.
  const auto installed = utilz::ParseVersion(v).value();
  const auto packaged = utilz::ParseVersion("3.1.2").value();
  const bool newer = utilz::CompareSemVer(installed, packaged) > 0 && installed.preRelease.empty();
  FUZZ_CHECK(!installer::refuseDowngrade(v, "3.1.2", false).ok() == newer, "guard wrong for %s", v.c_str());
  FUZZ_CHECK(installer::refuseDowngrade(v, "3.1.2", true).ok(), "allowed downgrade refused for %s", v.c_str());
}

// The relations a constraint of one full version and one operator must give.
void checkOperators(const std::string& a, const utilz::SemVer& va, const utilz::SemVer& vb) {
  const std::string b = text(vb);
  const int c = utilz::CompareSemVer(va, vb);
  // A pre-release passes only a comparison whose own version has one.
  const bool allowed = va.preRelease.empty() || !vb.preRelease.empty();
  const struct {
    const char* op;
    bool holds;
  } ops[] = {{">", c > 0}, {">=", c >= 0}, {"<", c < 0}, {"<=", c <= 0}, {"=", c == 0}, {"!=", c != 0}};
  for (const auto& o : ops) {
    FUZZ_CHECK(utilz::CompareVersions(a, o.op, b) == (allowed && o.holds), "%s %s %s", a.c_str(), o.op, b.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view output = in.piece("\n\n");
  checkProbe(output);

  std::vector<std::string> texts;
  std::vector<utilz::SemVer> versions;
  for (int i = 0; i < 3 && !in.empty(); ++i) {
    const std::string t(in.piece("\n"));
    auto v = utilz::ParseVersion(t);
    if (!v.ok()) continue;
    // What parses prints back in canonical form to the same version.
    auto again = utilz::ParseVersion(text(v.value()));
    FUZZ_CHECK(again.ok() && utilz::CompareSemVer(again.value(), v.value()) == 0, "%s does not print back", t.c_str());
    texts.push_back(t);
    versions.push_back(std::move(v).value());
  }
  const std::string constraint(in.rest());

  for (std::size_t i = 0; i < versions.size(); ++i) {
    FUZZ_CHECK(utilz::CompareSemVer(versions[i], versions[i]) == 0, "%s differs from itself", texts[i].c_str());
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const int ij = utilz::CompareSemVer(versions[i], versions[j]);
      FUZZ_CHECK(sign(ij) == -sign(utilz::CompareSemVer(versions[j], versions[i])), "%s and %s not antisymmetric",
                 texts[i].c_str(), texts[j].c_str());
      auto less = utilz::VersionLess(texts[i], texts[j]);
      FUZZ_CHECK(less.ok() && less.value() == (ij < 0), "VersionLess(%s, %s)", texts[i].c_str(), texts[j].c_str());
      checkOperators(texts[i], versions[i], versions[j]);
      for (std::size_t k = 0; k < versions.size(); ++k) {
        const int jk = utilz::CompareSemVer(versions[j], versions[k]);
        const int ik = utilz::CompareSemVer(versions[i], versions[k]);
        if (ij <= 0 && jk <= 0) {
          FUZZ_CHECK(ik <= 0 && (ik < 0 || (ij == 0 && jk == 0)), "%s <= %s <= %s not transitive", texts[i].c_str(),
                     texts[j].c_str(), texts[k].c_str());
        }
      }
    }
  }

  // Any constraint parses or fails cleanly, and a parsed one answers for
  // every version; "a || b" holds exactly when a or b does.
  auto c = utilz::VersionConstraint::Parse(constraint);
  if (c.ok()) {
    for (const auto& v : versions) (void)c.value().Check(v);  // no crash
    const auto bar = constraint.find("||");
    if (bar != std::string::npos) {
      auto left = utilz::VersionConstraint::Parse(constraint.substr(0, bar));
      auto right = utilz::VersionConstraint::Parse(constraint.substr(bar + 2));
      if (left.ok() && right.ok()) {
        for (std::size_t i = 0; i < versions.size(); ++i) {
          FUZZ_CHECK(
              c.value().Check(versions[i]) == (left.value().Check(versions[i]) || right.value().Check(versions[i])),
              "%s on %s", constraint.c_str(), texts[i].c_str());
        }
      }
    }
  }
  return 0;
}
