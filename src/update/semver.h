// Semantic versions as release feeds write them: "1.2.3", "v1.2.3-rc.1+build.7", and the short
// forms "v1" and "v1.2" (read as 1.0.0 and 1.2.0). Numbers may be of any length: they are compared
// as digit strings, so no feed can overflow them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tobrinel::update {

struct Version {
  std::string major, minor, patch;  // digits, no leading zeros ("0" for a missing short part)
  std::vector<std::string> pre;     // the pre-release identifiers; empty for a release
  std::string build;                // build metadata; it never counts in a comparison
};

// Reads a version with or without its leading "v"; nullopt when it is not a semantic version.
std::optional<Version> ParseVersion(std::string_view text);

// The text with a "v" in front (unless it has one), or "" when that is not a valid version.
std::string Canonical(std::string_view text);

// Precedence by the semantic-versioning rules: <0, 0 or >0 as a is lower than, equal to or higher
// than b. A pre-release is lower than its release; build metadata does not count.
int Compare(const Version& a, const Version& b);

// True when both texts are valid versions and `candidate` has the higher precedence.
bool Newer(std::string_view current, std::string_view candidate);

}  // namespace tobrinel::update
