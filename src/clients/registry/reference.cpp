/*
 * Splits an image reference into registry, repository and tag or digest, and refuses text outside
 * the grammar. ParseReference works from the outside in: it cuts the digest off at '@', then the
 * registry at the first '/', then the tag at the last ':' of what is left, and hands the pieces to
 * the small validators. String joins the pieces again. Nothing here contacts a registry or keeps
 * state between calls.
 */
#include "clients/registry/reference.h"

#include <fmt/format.h>

#include <cctype>

#include "clients/registry/digest.h"
#include "core/strings.h"

namespace tamri::registry_client {
namespace {

bool Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*
bool ValidComponent(std::string_view c) {
  // With the first and last characters checked here, the loop below meets separators only between
  // two alphanumeric runs.
  if (c.empty() || !Lower(c.front()) || !Lower(c.back())) return false;
  size_t i = 0;
  while (i < c.size()) {
    if (Lower(c[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < c.size() && !Lower(c[i])) ++i;
    std::string_view sep = c.substr(start, i - start);
    // A dash run may have any length, while dots and underscores are bounded: "a---b" passes,
    // "a..b" and "a_-b" do not.
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
  }
  return true;
}

bool ValidTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!word(t.front())) return false;
  for (char c : t.substr(1))
    if (!word(c) && c != '.' && c != '-') return false;
  return true;
}

bool ValidRegistry(std::string_view r) {
  if (r.empty()) return false;
  std::string_view host = r;
  if (r.front() == '[') {
    size_t close = r.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : r.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    // The bracketed address has been checked above; an empty host makes the label loop stop at
    // once, and what follows ']' is left to the port check.
    host = {};
    r = r.substr(close + 1);
  } else {
    size_t colon = r.find(':');
    host = r.substr(0, colon);
    r = colon == std::string_view::npos ? std::string_view() : r.substr(colon);
  }
  if (!r.empty()) {
    if (r.front() != ':' || r.size() == 1) return false;
    for (char c : r.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  for (const auto& label : Split(host, '.')) {
    if (host.empty()) break;
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string Reference::String() const {
  return digest.empty() ? fmt::format("{}:{}", Name(), tag) : fmt::format("{}@{}", Name(), digest);
}

Result<Reference> ParseReference(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("could not parse reference: {}: {}", text, why), ErrorKind::Invalid);
  };
  Reference ref;
  std::string_view rest = text;
  // The digest goes first because its own ':' would otherwise be taken for a tag's.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ref.digest.starts_with("sha256:") || !ValidDigest(ref.digest))
      return invalid("invalid digest");
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid("no repository");
  ref.registry = std::string(rest.substr(0, slash));
  if (!ValidRegistry(ref.registry)) return invalid("invalid registry");
  std::string_view path = rest.substr(slash + 1);
  // Only the part after the first '/' is searched, so a port is not mistaken for a tag:
  // "localhost:5000/app/web:1.2" gives repository "app/web" and tag "1.2".
  size_t colon = path.rfind(':');
  std::string tag;
  if (colon != std::string_view::npos) {
    tag = std::string(path.substr(colon + 1));
    path = path.substr(0, colon);
  }
  if (path.size() > 255) return invalid("repository name too long");
  for (const auto& c : Split(path, '/'))
    if (!ValidComponent(c))
      return invalid(
          "repository can only contain the characters `abcdefghijklmnopqrstuvwxyz0123456789_-./`");
  ref.repository = std::string(path);
  if (ref.digest.empty()) {
    if (tag.empty()) tag = "latest";
    if (!ValidTag(tag))
      return invalid(
          "tag can only contain the characters "
          "`abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.`");
    ref.tag = std::move(tag);
  }
  return ref;
}

}  // namespace tamri::registry_client
