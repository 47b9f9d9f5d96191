/*
 * Turns registry JSON into typed manifests, indexes and image configurations, and decides which
 * kind a document is. KindOf classifies by media type first and by content second. The three Parse
 * functions for whole documents go through ParseObject, which bounds the nesting before parsing,
 * and manifests and indexes then pass their entries to ParseDescriptor. Digests and sizes are
 * checked strictly because downloads depend on them, while descriptive fields fall back to empty
 * values when absent or of the wrong type.
 */
#include "clients/registry/manifest.h"

#include <fmt/format.h>

#include "clients/registry/digest.h"

namespace tamri::registry_client {
namespace {

using nlohmann::json;

// A missing key and a value of another type both give an empty string, so callers that require the
// field must check it themselves.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, std::string> StrMap(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

// Elements that are not strings are dropped, so positions can shift: ["a", 1, "b"] gives "a", "b".
std::vector<std::string> StrList(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Registry documents nest a few levels deep. Copying or writing out a parsed document recurses
// once per level, so a deeper one (a configuration may be 32 MiB of brackets) is refused before
// it is parsed.
constexpr int kMaxNesting = 256;

// Scans bytes without recursion and counts brackets outside strings. With limit 2, "[[[" fails at
// the third bracket, while "[\"[[\"]" reaches only depth 1. Balance is not checked; malformed text
// is left to the parser.
bool NestingWithin(std::string_view body, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and expose the
      // brackets after it to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

Result<json> ParseObject(std::string_view body, std::string_view what) {
  if (!NestingWithin(body, kMaxNesting))
    return Fail(fmt::format("invalid {}: nested deeper than {} levels", what, kMaxNesting));
  // Exceptions are turned off, so bad input comes back as a discarded value and is reported as an
  // error.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(fmt::format("invalid {}: not a JSON object", what));
  return j;
}

Result<Descriptor> ParseDescriptor(const json& j, std::string_view what) {
  if (!j.is_object()) return Fail(fmt::format("invalid {} descriptor", what));
  Descriptor d;
  d.MediaType = Str(j, "mediaType");
  d.Digest = Str(j, "digest");
  // Later code cuts the hexadecimal part out of this digest for file names and fetches by it, so
  // nothing but a valid one may leave this function.
  if (!ValidDigest(d.Digest))
    return Fail(fmt::format("invalid {} descriptor: bad digest \"{}\"", what, d.Digest));
  auto size = j.find("size");
  // Fractions are refused, and so are values too large for int64_t: 18446744073709551615 is read
  // as unsigned, converts to -1 and fails the sign test.
  if (size == j.end() || !size->is_number_integer() || size->get<int64_t>() < 0)
    return Fail(fmt::format("invalid {} descriptor {}: bad size", what, d.Digest));
  d.Size = size->get<int64_t>();
  d.URLs = StrList(j, "urls");
  d.Annotations = StrMap(j, "annotations");
  d.ArtifactType = Str(j, "artifactType");
  // A platform that is missing or not an object leaves the field unset, and ToImage then never
  // selects the entry.
  if (auto p = j.find("platform"); p != j.end() && p->is_object()) {
    Platform pl;
    pl.Architecture = Str(*p, "architecture");
    pl.OS = Str(*p, "os");
    pl.OSVersion = Str(*p, "os.version");
    pl.Variant = Str(*p, "variant");
    pl.OSFeatures = StrList(*p, "os.features");
    d.Platform = std::move(pl);
  }
  return d;
}

int64_t SchemaVersion(const json& j) {
  auto it = j.find("schemaVersion");
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

ManifestKind KindOf(std::string_view media_type, std::string_view body) {
  // Parameters and the spaces before them are cut off: "application/json ; charset=utf-8" is
  // compared as "application/json".
  if (size_t semi = media_type.find(';'); semi != std::string_view::npos)
    media_type = media_type.substr(0, semi);
  while (!media_type.empty() && media_type.back() == ' ') media_type.remove_suffix(1);
  // Before "::" name lookup considers only namespaces and types, so media_type:: means the
  // namespace although the parameter has the same name.
  if (media_type == media_type::kDockerManifest || media_type == media_type::kOciManifest)
    return ManifestKind::kImage;
  if (media_type == media_type::kDockerManifestList || media_type == media_type::kOciIndex)
    return ManifestKind::kIndex;
  // A registry may answer with a generic type; the document itself then decides.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ManifestKind::kUnsupported;
  std::string declared = Str(j, "mediaType");
  // The document's own type is followed only when it differs from the one just tried; an equal one
  // has already failed the comparisons above and would recurse without end.
  if (!declared.empty() && declared != media_type) return KindOf(declared, "");
  if (SchemaVersion(j) != 2) return ManifestKind::kUnsupported;
  // Tested before config and layers, so a document that has all three members counts as an index.
  if (j.contains("manifests")) return ManifestKind::kIndex;
  if (j.contains("config") && j.contains("layers")) return ManifestKind::kImage;
  return ManifestKind::kUnsupported;
}

// Lists the same four types that KindOf recognises directly. A type added to one belongs in the
// other as well, or the registry is not told that it is accepted.
std::string ManifestAcceptHeader() {
  return fmt::format("{}, {}, {}, {}", media_type::kOciIndex, media_type::kOciManifest,
                     media_type::kDockerManifestList, media_type::kDockerManifest);
}

// One bad descriptor fails the whole manifest, so a result never has a partial layer list. An
// empty layers array is accepted, and the schema version is recorded but not checked.
Result<Manifest> ParseManifest(std::string_view body) {
  auto j = ParseObject(body, "manifest");
  if (!j) return Fail(j.error());
  Manifest m;
  m.SchemaVersion = SchemaVersion(*j);
  m.MediaType = Str(*j, "mediaType");
  auto config = j->find("config");
  if (config == j->end()) return Fail("invalid manifest: no config");
  auto c = ParseDescriptor(*config, "config");
  if (!c) return Fail(c.error());
  m.Config = std::move(*c);
  auto layers = j->find("layers");
  if (layers == j->end() || !layers->is_array()) return Fail("invalid manifest: no layers");
  for (const auto& l : *layers) {
    auto d = ParseDescriptor(l, "layer");
    if (!d) return Fail(d.error());
    m.Layers.push_back(std::move(*d));
  }
  m.Annotations = StrMap(*j, "annotations");
  // Optional: a subject that is not an object is ignored, but one that is an object must be a
  // valid descriptor.
  if (auto s = j->find("subject"); s != j->end() && s->is_object()) {
    auto d = ParseDescriptor(*s, "subject");
    if (!d) return Fail(d.error());
    m.Subject = std::move(*d);
  }
  return m;
}

Result<IndexManifest> ParseIndex(std::string_view body) {
  auto j = ParseObject(body, "index");
  if (!j) return Fail(j.error());
  IndexManifest idx;
  idx.SchemaVersion = SchemaVersion(*j);
  idx.MediaType = Str(*j, "mediaType");
  auto manifests = j->find("manifests");
  if (manifests == j->end() || !manifests->is_array()) return Fail("invalid index: no manifests");
  // Entries keep their order, on which the first-match choice in ToImage depends. A single invalid
  // entry fails the index, even if it is for another platform.
  for (const auto& m : *manifests) {
    auto d = ParseDescriptor(m, "index entry");
    if (!d) return Fail(d.error());
    idx.Manifests.push_back(std::move(*d));
  }
  idx.Annotations = StrMap(*j, "annotations");
  return idx;
}

// Any JSON object is accepted, even an empty one, as no field is required.
Result<ConfigFile> ParseConfigFile(std::string_view body) {
  auto j = ParseObject(body, "image configuration");
  if (!j) return Fail(j.error());
  ConfigFile c;
  c.Architecture = Str(*j, "architecture");
  c.OS = Str(*j, "os");
  c.OSVersion = Str(*j, "os.version");
  c.Variant = Str(*j, "variant");
  c.Created = Str(*j, "created");
  c.Author = Str(*j, "author");
  c.Container = Str(*j, "container");
  c.DockerVersion = Str(*j, "docker_version");
  if (auto h = j->find("history"); h != j->end() && h->is_array()) {
    for (const auto& e : *h) {
      if (!e.is_object()) continue;
      History hist{Str(e, "author"), Str(e, "created"), Str(e, "created_by"), Str(e, "comment"),
                   false};
      // A value that is not a boolean, such as the string "true", leaves the flag false.
      if (auto el = e.find("empty_layer"); el != e.end() && el->is_boolean())
        hist.EmptyLayer = el->get<bool>();
      c.History.push_back(std::move(hist));
    }
  }
  if (auto r = j->find("rootfs"); r != j->end() && r->is_object()) {
    c.RootFS.Type = Str(*r, "type");
    c.RootFS.DiffIDs = StrList(*r, "diff_ids");
  }
  if (auto cfg = j->find("config"); cfg != j->end()) c.Config = *cfg;
  // Has to come last: the lookups above point into this document, and Config is copied from it
  // before it is moved away.
  c.Raw = std::move(*j);
  return c;
}

// Not symmetric: an empty variant or OS version in `want` matches anything, but one that is set
// must be equal. Wanting "v8" rejects an entry without a variant, while wanting none accepts "v8".
// OS features are not compared.
bool PlatformSatisfies(const Platform& p, const Platform& want) {
  if (p.OS != want.OS || p.Architecture != want.Architecture) return false;
  if (!want.Variant.empty() && p.Variant != want.Variant) return false;
  if (!want.OSVersion.empty() && p.OSVersion != want.OSVersion) return false;
  return true;
}

}  // namespace tamri::registry_client
