/*
 * Builds the exact bytes a release key signs, checks Ed25519 signatures against them, checks the
 * shape of keys and digests, and fetches and decodes manifests under a byte cap. Verify rebuilds
 * the message with signedMessage, so the URL and the signature itself are outside what is signed.
 * FetchManifest keeps at most one byte past kManifestMaxBytes from the stream, and decodeManifest
 * cuts to the cap before decoding.
 */
#include "services/agent/internal/update/manifest.h"

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/http/client.h"

namespace calvex::update {

std::string signedMessage(const Manifest& m) {
  std::string msg;
  // The extra 3 bytes are the three line feeds between the four fields.
  msg.reserve(m.Version.size() + m.OS.size() + m.Arch.size() + m.SHA256.size() + 3);
  msg.append(m.Version).append("\n").append(m.OS).append("\n").append(m.Arch).append("\n").append(m.SHA256);
  return msg;
}

Status Verify(std::string_view publicKey, const Manifest& m) {
  auto sig = crypto::base64Decode(m.Signature);
  // A signature that is not valid base64 and one that fails verification both produce the same
  // kErrManifestSignature error.
  if (!sig || !crypto::ed25519Verify(publicKey, signedMessage(m), *sig)) {
    return fail(kErrManifestSignature);
  }
  return {};
}

std::optional<std::string> decodePublicKey(std::string_view base64Key) {
  auto key = crypto::base64Decode(base64Key);
  // Valid base64 of any other length, such as 31 bytes, is refused.
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return std::nullopt;
  return std::move(*key);
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // Only lower-case digits pass, so "F" fails while "f" passes.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Manifest> decodeManifest(std::string_view body) {
  if (body.size() > kManifestMaxBytes) body = body.substr(0, kManifestMaxBytes);
  return json::decode<Manifest>(body);
}

Result<Manifest> FetchManifest(const Context& ctx, http::Client& client, const std::string& url) {
  // One byte past the cap, so a longer body is seen as cut and fails to decode
  // rather than failing the transfer.
  std::string body;
  auto resp = client.Stream(ctx, http::Request::get(url), nullptr, [&](std::string_view piece) -> Status {
    // Each append adds at most room bytes, so body.size() never exceeds kManifestMaxBytes + 1 and
    // this subtraction never wraps; once room is 0, further pieces are dropped while the transfer
    // runs on.
    size_t room = kManifestMaxBytes + 1 - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    return {};
  });
  // A transport error is returned before the status is looked at.
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("manifest: status {}", resp->status));
  return decodeManifest(body);
}

}  // namespace calvex::update
