// The app's update feed: an appcast (an RSS document in the format of the
// app's update framework) listing whole signed application archives.
//
// ParseAppcast reads every item of every channel, SelectItem picks the newest
// release above the running version, InPhase decides whether this node's turn
// in a phased rollout has come, and VerifyArchive checks the archive's
// Ed25519 signature against the key the installed bundle declares.
//
// The feed comes from the network: the reader is namespace-aware, refuses any
// document type declaration (so no entity is ever declared or expanded) and
// reads integers with overflow checks. All functions are pure and safe to
// call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/clock.h"
#include "packages/core/result.h"

namespace calvex::bundleupdate {

// The appcast namespace of the update framework the app is built with
// (Sparkle): its version, signature and rollout elements and attributes.
inline constexpr std::string_view kAppcastNamespace =
    "http://www.andymatuschak.org/xml-namespaces/sparkle";

// The bundle entry holding the standard base64 Ed25519 key that signs
// archives (an Info.plist key of the framework), named in key errors.
inline constexpr std::string_view kPublicKeyEntry = "SUPublicEDKey";

// A signature that does not decode or does not verify.
inline const ErrorKind kErrArchiveSignature{
    "bundleupdate: Sparkle EdDSA signature of the archive is invalid"};
// A public key that does not decode to 32 bytes (the text adds the entry).
inline const ErrorKind kErrInvalidPublicKey{"bundleupdate: invalid public key"};
// A document type declaration in the feed.
inline const ErrorKind kErrDoctype{"document type declarations are not allowed"};

// One usable release of the feed.
struct Item {
  std::string Version;  // trimmed, never empty
  std::string URL;      // never empty
  std::string EdSignature;
  std::string Description;  // the release notes as plain text, trimmed
  int64_t Length = 0;       // 0 or less: not compared
  WallTime PubDate{};  // the epoch when absent or unreadable
  Duration PhasedRolloutInterval{0};
  bool operator==(const Item&) const = default;
};

// The items in document order, channel after channel. Items without a
// version or an enclosure URL are left out. A document that is not
// well-formed, holds a document type declaration, or a "length" or
// "phasedRolloutInterval" that is not a decimal integer, fails as a whole
// with "appcast parse: ...".
Result<std::vector<Item>> ParseAppcast(std::string_view feed);

// The item with the highest version newer than current (the release version
// order); the first in document order among equals. nullopt when none is
// newer.
std::optional<Item> SelectItem(const std::vector<Item>& items, std::string_view current);

// The rollout group of a node, 0 to 6: the 32-bit FNV-1a hash of its id
// modulo 7.
uint32_t phaseGroup(std::string_view nodeID);

// Whether the node may take the item at now: always without an interval or
// publication time, otherwise once group x interval has passed since the
// publication time.
bool InPhase(std::string_view nodeID, WallTime now, const Item& item);

// Checks the plain Ed25519 signature (standard base64) over the whole
// archive with the public key (standard base64 of 32 bytes). A key that does
// not decode to 32 bytes is kErrInvalidPublicKey naming keyEntry, before the
// signature is looked at; any signature failure is kErrArchiveSignature.
Status VerifyArchive(std::string_view publicKey, std::string_view archive,
                     std::string_view signature, std::string_view keyEntry = kPublicKeyEntry);

// The first text that is non-empty after trimming white space, trimmed; ""
// when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// "pubDate": an RFC 1123 date with a numeric zone ("Mon, 02 Jan 2006
// 15:04:05 -0700"), else with a zone abbreviation ("... GMT"); nullopt for
// anything else.
std::optional<WallTime> parsePubDate(std::string_view text);

}  // namespace calvex::bundleupdate
