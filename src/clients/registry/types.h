#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tamri::registry_client {

// One image as callers name it.
struct ImageInfo {
  std::string Project;  // registry (Harbor) project
  std::string Repo;     // repository inside the project; may itself contain "/"
  std::string Tag;      // used when Digest is empty; the operand of tag deletion
  std::string Digest;   // manifest digest, with or without "sha256:"
};

// One registry and its log-in.
struct RegistryAuth {
  // Host, optionally with port, optionally preceded by "http://" or "https://".
  std::string Url;
  std::string Username;
  std::string Password;
  // True: server certificates are not verified.
  bool SkipInsecureTlsVerify = false;
};

namespace media_type {
inline constexpr char kDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kDockerManifestList[] =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kOciIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kDockerConfig[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kOciConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kDockerLayer[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kOciLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";
}  // namespace media_type

// The platform of one entry of an image index.
struct Platform {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::string Variant;
  std::vector<std::string> OSFeatures;
};

// A content descriptor (OCI image spec) of a manifest, configuration or layer.
struct Descriptor {
  std::string MediaType;
  int64_t Size = 0;
  std::string Digest;  // "<algorithm>:<hex>"
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::optional<struct Platform> Platform;
  std::string ArtifactType;
};

// An image manifest, Docker schema 2 or OCI.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  Descriptor Config;
  std::vector<Descriptor> Layers;
  std::map<std::string, std::string> Annotations;
  std::optional<Descriptor> Subject;
};

// An image index (OCI) or Docker manifest list.
struct IndexManifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<Descriptor> Manifests;
  std::map<std::string, std::string> Annotations;
};

struct History {
  std::string Author;
  std::string Created;
  std::string CreatedBy;
  std::string Comment;
  bool EmptyLayer = false;
};

struct RootFS {
  std::string Type;
  std::vector<std::string> DiffIDs;
};

// An image configuration (OCI image spec / Docker image JSON). `Config` is the container
// configuration object as it stands (Env, Cmd, Labels, ...); `Raw` the whole document.
struct ConfigFile {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::string Variant;
  std::string Created;
  std::string Author;
  std::string Container;
  std::string DockerVersion;
  std::vector<struct History> History;
  struct RootFS RootFS;
  nlohmann::json Config;
  nlohmann::json Raw;
};

}  // namespace tamri::registry_client
