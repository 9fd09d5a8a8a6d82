// Signed release manifests: the small JSON record that describes an agent
// release and, in the same form, an engine bundle. The version, platform and
// digest are signed with the release key (plain Ed25519); the download URL is
// not, the signed digest pins the content.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/error.h"
#include "packages/core/result.h"
#include "packages/json/record.h"

namespace calvex::http {
class Client;
}

namespace calvex::update {

// A manifest body is a few hundred bytes; anything past this is cut, so an
// oversized body fails to decode.
inline constexpr size_t kManifestMaxBytes = 64 << 10;

inline const ErrorKind kErrManifestSignature{"update: manifest signature invalid"};

struct Manifest {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string SHA256;
  std::string Signature;  // standard base64 of the 64-byte signature

  static auto jsonFields() {
    using json::field;
    return json::fields(field("version", &Manifest::Version), field("os", &Manifest::OS),
                        field("arch", &Manifest::Arch), field("url", &Manifest::URL),
                        field("sha256", &Manifest::SHA256), field("signature", &Manifest::Signature));
  }
  bool operator==(const Manifest&) const = default;
};

// The bytes the release key signs: version, os, arch and sha256 joined by
// single line feeds, none at the end.
std::string signedMessage(const Manifest& m);

// Checks the manifest's signature with a 32-byte public key; any failure
// (bad base64, wrong length, wrong signature) is kErrManifestSignature.
Status Verify(std::string_view publicKey, const Manifest& m);

// Decodes a standard base64 public key of exactly 32 bytes; nullopt when the
// text is not one.
std::optional<std::string> decodePublicKey(std::string_view base64Key);

// True for exactly 64 lower-case hexadecimal digits.
bool isSha256Hex(std::string_view s);

// GETs url: a status other than 200 is "manifest: status %d"; at most
// kManifestMaxBytes of the body are decoded. The context bounds the request.
Result<Manifest> FetchManifest(const Context& ctx, http::Client& client, const std::string& url);

// Decodes a manifest body cut at kManifestMaxBytes.
Result<Manifest> decodeManifest(std::string_view body);

}  // namespace calvex::update
