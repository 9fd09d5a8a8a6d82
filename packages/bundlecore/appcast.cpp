/*
 * Parses an appcast feed into release items by driving expat in namespace mode, where each
 * reported name arrives as namespace, separator, local name. Reader keeps a stack of element
 * roles, so text and enclosure attributes are collected only inside an item that sits directly in
 * a channel under the root. When an item closes, its raw strings are turned into an Item, or the
 * item is dropped if it has no version or URL. A document type declaration, an entity declaration
 * or a bad integer stops the parser, and the whole parse then fails. Free functions parse RFC 1123
 * dates through a day count from civil dates, pick the newest item, place nodes into rollout
 * groups by hash and check archive signatures.
 */
#include "packages/bundlecore/appcast.h"

#include <expat.h>

#include <array>
#include <climits>
#include <cstring>

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/fnv.h"
#include "packages/core/text.h"
#include "packages/core/version.h"

namespace calvex::bundleupdate {

namespace {


// Between a namespace URI and a local name in the names expat reports. The
// character cannot occur in an XML 1.0 document, so it never appears in a
// URI or a name.
constexpr char kNameSep = '\x01';

// A reported name as (namespace, local name); an unqualified name has an
// empty namespace.
struct Name {
  std::string_view ns;
  std::string_view local;
};

// Splits at the last separator: "ns\x01version" gives ("ns", "version"), and a name without the
// separator is unqualified.
Name splitName(const XML_Char* full) {
  std::string_view s(full);
  size_t at = s.rfind(kNameSep);
  if (at == std::string_view::npos) return {{}, s};
  return {s.substr(0, at), s.substr(at + 1)};
}

// Requires an empty namespace, so a prefixed element with the same local name does not match.
bool isPlain(const Name& n, std::string_view local) { return n.ns.empty() && n.local == local; }
bool isFramework(const Name& n, std::string_view local) {
  return n.ns == kAppcastNamespace && n.local == local;
}

// The item's own elements whose text is kept.
enum class Field { kNone, kTitle, kVersion, kShortVersion, kPubDate, kInterval };

// What an open element is to the reader.
enum class Role { kRoot, kChannel, kItem, kField, kEnclosure, kOther };

// An item as read, before its texts are interpreted.
struct RawItem {
  std::string title, version, shortVersion, pubDate, interval, description;
  std::string url, length, signature, enclosureVersion, enclosureShortVersion;
};

// Integers are decimal after trimming; empty reads as 0.
Result<int64_t> parseFeedInt(std::string_view what, std::string_view text) {
  // Surrounding white space is allowed, as in length=" 1234 "; the error quotes the trimmed text.
  std::string_view t = trimSpace(text);
  if (t.empty()) return int64_t{0};
  auto v = parseInt64(t);
  if (!v) return fail(errorf("{} {:?} is not a decimal integer", what, std::string(t)));
  return *v;
}

// Single use: parse moves the items out. Copying is deleted because expat holds this object's
// address as its user data.
class Reader {
 public:
  // If creation fails, parser_ stays null and parse reports out of memory instead of touching it.
  Reader() : parser_(XML_ParserCreateNS(nullptr, kNameSep)) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::onText);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::onDoctype);
    // No document type means no entity declarations; this is a second lock
    // on the same door.
    XML_SetEntityDeclHandler(parser_, &Reader::onEntity);
  }
  ~Reader() {
    if (parser_) XML_ParserFree(parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // An empty feed still runs the loop once, with n = 0 and last true, so expat reports the missing
  // root element.
  Result<std::vector<Item>> parse(std::string_view feed) {
    if (!parser_) return fail(Error("xml: out of memory"));
    // XML_Parse takes an int length: feed it in pieces.
    constexpr size_t kPiece = 1 << 20;
    do {
      size_t n = std::min(kPiece, feed.size());
      // Only the final piece is flagged as last, so expat checks for a complete document only at
      // the end.
      bool last = n == feed.size();
      if (XML_Parse(parser_, feed.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        // This also covers stops made from a handler: XML_Parse then returns an error, and
        // failure() gives the stop's reason.
        return fail(failure());
      }
      feed.remove_prefix(n);
    } while (!feed.empty());
    return std::move(items_);
  }

 private:
  Error failure() const {
    // A stopped parser only reports that it was aborted, so the reason recorded by stop() is
    // returned instead.
    if (stopped_) return stopReason_;
    return errorf("xml: {} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser_)),
                  XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_));
  }
  void stop(Error why) {
    // The first reason wins; the stop is not resumable, so parsing ends for good.
    if (stopped_) return;
    stopped_ = true;
    stopReason_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Fires at the start of any DOCTYPE, even a bare one, so parsing stops before any entity is
  // declared.
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(self)->stop(Error(kErrDoctype));
  }
  static void onEntity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->stop(Error(kErrDoctype));
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Reader*>(self)->start(splitName(name), atts);
  }
  static void onEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  // expat may split one element's text across several calls (CDATA, entity references), so pieces
  // are appended; a null text_ drops them.
  static void onText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(self);
    if (r->text_) r->text_->append(s, static_cast<size_t>(len));
  }

  // The root is whichever element comes first, and its name is not checked. A channel counts only
  // directly under the root, and an item only directly under a channel; anything under an Other
  // element is Other, so nested items are ignored.
  void start(const Name& n, const XML_Char** atts) {
    Role parent = stack_.empty() ? Role::kOther : stack_.back();
    Role role = Role::kOther;
    if (stack_.empty()) {
      role = Role::kRoot;
    } else if (parent == Role::kRoot && isPlain(n, "channel")) {
      role = Role::kChannel;
    } else if (parent == Role::kChannel && isPlain(n, "item")) {
      role = Role::kItem;
      // Reset so that nothing from the previous item carries over.
      item_ = RawItem{};
    } else if (parent == Role::kItem) {
      role = startItemChild(n, atts);
    }
    // Text is kept only for an item's own fields, and only their direct text.
    text_ = nullptr;
    if (role == Role::kField) text_ = fieldText_;
    stack_.push_back(role);
  }

  // Fields are chosen by namespace as well as local name. An enclosure's attributes are read at
  // once, because its text is never used.
  Role startItemChild(const Name& n, const XML_Char** atts) {
    std::string* field = nullptr;
    if (isPlain(n, "title"))
      field = &item_.title;
    else if (isFramework(n, "version"))
      field = &item_.version;
    else if (isFramework(n, "shortVersionString"))
      field = &item_.shortVersion;
    else if (isPlain(n, "pubDate"))
      field = &item_.pubDate;
    else if (isFramework(n, "phasedRolloutInterval"))
      field = &item_.interval;
    else if (isPlain(n, "description"))
      field = &item_.description;
    if (field) {
      // A repeated element replaces the earlier one.
      field->clear();
      fieldText_ = field;
      return Role::kField;
    }
    if (!isPlain(n, "enclosure")) return Role::kOther;
    // A repeated enclosure replaces every enclosure attribute, including ones it does not set.
    item_.url.clear();
    item_.length.clear();
    item_.signature.clear();
    item_.enclosureVersion.clear();
    item_.enclosureShortVersion.clear();
    // atts holds name/value pairs ending in a null. Attribute names are split like element names,
    // and unprefixed attributes have no namespace.
    for (size_t i = 0; atts[i] && atts[i + 1]; i += 2) {
      Name a = splitName(atts[i]);
      std::string_view v(atts[i + 1]);
      if (isPlain(a, "url"))
        item_.url = v;
      else if (isPlain(a, "length"))
        item_.length = v;
      else if (isFramework(a, "edSignature"))
        item_.signature = v;
      else if (isFramework(a, "version"))
        item_.enclosureVersion = v;
      else if (isFramework(a, "shortVersionString"))
        item_.enclosureShortVersion = v;
    }
    return Role::kEnclosure;
  }

  // expat guarantees that end tags match, so the popped role is the one pushed by the matching
  // start.
  void end() {
    Role role = stack_.back();
    stack_.pop_back();
    // Back in the parent: text is kept again when that is an item's field.
    text_ = !stack_.empty() && stack_.back() == Role::kField ? fieldText_ : nullptr;
    // Runs after all of the item's children have closed, so every field is final.
    if (role == Role::kItem) finishItem();
  }

  void finishItem() {
    // Integers are checked before the usability test, so a bad length fails the whole feed even on
    // an item that would be dropped.
    auto length = parseFeedInt("enclosure length", item_.length);
    if (!length) return stop(length.error());
    auto interval = parseFeedInt("phasedRolloutInterval", item_.interval);
    if (!interval) return stop(interval.error());
    Item it;
    it.Version = firstNonEmpty({item_.version, item_.enclosureVersion, item_.shortVersion,
                                item_.enclosureShortVersion, item_.title});
    it.URL = item_.url;
    // An unusable item is dropped silently; it is not an error.
    if (it.Version.empty() || it.URL.empty()) return;
    it.EdSignature = item_.signature;
    it.Description = std::string(trimSpace(item_.description));
    it.Length = *length;
    // An unreadable date becomes the epoch, which InPhase treats as having no date.
    it.PubDate = parsePubDate(item_.pubDate).value_or(WallTime{});
    // Seconds beyond any sensible rollout are held where nanoseconds still fit.
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
    it.PhasedRolloutInterval =
        std::chrono::seconds(std::clamp(*interval, -kMaxSeconds, kMaxSeconds));
    items_.push_back(std::move(it));
  }

  XML_Parser parser_;
  std::vector<Role> stack_;
  RawItem item_;
  // Points into item_ and is valid while the current item is open; text_ is either this pointer or
  // null.
  std::string* fieldText_ = nullptr;
  std::string* text_ = nullptr;
  std::vector<Item> items_;
  bool stopped_ = false;
  // Meaningful only when stopped_ is set.
  Error stopReason_;
};

// --- pubDate ---

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
// Position plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly n digits at the front of s, taken off it.
std::optional<int> takeDigits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

bool takeLiteral(std::string_view& s, std::string_view lit) {
  // substr clamps on a short s, so a short input fails the comparison instead of throwing.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The offset east of UTC, in seconds, of a zone abbreviation: the ones RFC 822
// names; any other run of letters reads as UTC.
std::optional<int> abbreviationOffset(std::string_view z) {
  if (z.empty() || z.size() > 5) return std::nullopt;
  for (char c : z) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                    {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& zone : kZones) {
    if (zone.name == z) return zone.hours * 3600;
  }
  return 0;
}

// Months are shifted so that the year starts in March and a leap day falls at the end of the
// shifted year. Trace of 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, then
// 4×146097+135080−719468 = 0.
int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // Howard Hinnant's days-from-civil.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t(era) * 146097 + int64_t(doe) - 719468;
}

// Gregorian leap rule: 2024 is a leap year, and 1900 is not.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

// Every field has a fixed width and must be followed by its exact separator. The weekday is
// checked only for its spelling, not against the date.
std::optional<WallTime> parsePubDate(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 -0700" or "... MST".
  bool weekdayOK = false;
  // The || stops at the first match, and takeLiteral only consumes text when it matches, so
  // exactly one weekday is taken.
  for (auto w : kWeekdays) weekdayOK = weekdayOK || takeLiteral(s, w);
  if (!weekdayOK || !takeLiteral(s, ", ")) return std::nullopt;
  auto day = takeDigits(s, 2);
  if (!day || !takeLiteral(s, " ")) return std::nullopt;
  int month = 0;
  for (size_t i = 0; i < kMonths.size() && month == 0; ++i) {
    if (takeLiteral(s, kMonths[i])) month = static_cast<int>(i) + 1;
  }
  if (month == 0 || !takeLiteral(s, " ")) return std::nullopt;
  auto year = takeDigits(s, 4);
  if (!year || !takeLiteral(s, " ")) return std::nullopt;
  auto hour = takeDigits(s, 2);
  if (!hour || !takeLiteral(s, ":")) return std::nullopt;
  auto minute = takeDigits(s, 2);
  if (!minute || !takeLiteral(s, ":")) return std::nullopt;
  auto second = takeDigits(s, 2);
  if (!second || !takeLiteral(s, " ")) return std::nullopt;
  // The date is checked only after all fields are read: "30 Feb" and hour "24" are refused here.
  if (*day < 1 || *day > daysInMonth(*year, month) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  int offset = 0;
  // A numeric zone must be exactly four digits and end the text, so "+00:00" fails when the third
  // digit turns out to be ':'.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    auto hh = takeDigits(s, 2);
    auto mm = hh ? takeDigits(s, 2) : std::nullopt;
    if (!mm || !s.empty() || *hh > 23 || *mm > 59) return std::nullopt;
    offset = sign * (*hh * 3600 + *mm * 60);
  } else {
    // Otherwise the whole rest must be a zone abbreviation; an empty rest, meaning no zone, fails.
    auto z = abbreviationOffset(s);
    if (!z) return std::nullopt;
    offset = *z;
  }
  // Noon GMT on 02 Jan 2024 is day 19724: 19724 × 86400 + 43200 = 1704196800. The offset is
  // subtracted, so "07:00:00 -0500" gives the same value.
  int64_t secs =
      daysFromCivil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day)) * 86400 +
      *hour * 3600 + *minute * 60 + *second - offset;
  // Wall times are held in nanoseconds: dates beyond their range (some 290
  // years either side of 1970) read as unreadable.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return std::nullopt;
  return WallTime(std::chrono::seconds(secs));
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = trimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// A fresh Reader for each call keeps calls independent; errors gain the "appcast parse" prefix.
Result<std::vector<Item>> ParseAppcast(std::string_view feed) {
  Reader r;
  auto items = r.parse(feed);
  if (!items) return fail(items.error().wrap("appcast parse"));
  return items;
}

std::optional<Item> SelectItem(const std::vector<Item>& items, std::string_view current) {
  const Item* best = nullptr;
  for (const auto& it : items) {
    // Only strictly newer items count, and a later item replaces best only when it is strictly
    // greater, so the first among equals is kept.
    if (compareVersions(it.Version, current) <= 0) continue;
    if (!best || compareVersions(it.Version, best->Version) > 0) best = &it;
  }
  if (!best) return std::nullopt;
  return *best;
}

// 32-bit FNV-1a modulo 7: "abc" hashes to 440920331, and 440920331 % 7 = 5.
uint32_t phaseGroup(std::string_view nodeID) { return crypto::fnv1a32(nodeID) % 7; }

bool InPhase(std::string_view nodeID, WallTime now, const Item& item) {
  // A zero or negative interval, or a date left at the epoch, means no phased rollout.
  if (item.PhasedRolloutInterval <= Duration::zero() || item.PubDate == WallTime{}) return true;
  // In whole seconds: neither the difference of two far-apart times nor six
  // of the longest interval can overflow.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  int64_t elapsed = duration_cast<seconds>(now.time_since_epoch()).count() -
                    duration_cast<seconds>(item.PubDate.time_since_epoch()).count();
  int64_t interval = duration_cast<seconds>(item.PhasedRolloutInterval).count();
  // Group g waits g intervals: with one day, group 3 waits 259200 s. Group 0 needs only elapsed ≥
  // 0, so no group is in before the publication time. The interval is at most 9223372036 s, so six
  // of them fit in int64_t.
  return elapsed >= interval * int64_t(phaseGroup(nodeID));
}

Status VerifyArchive(std::string_view publicKey, std::string_view archive,
                     std::string_view signature, std::string_view keyEntry) {
  auto key = crypto::base64Decode(publicKey);
  // The key is checked first, so a bad key is reported even when the signature is bad too.
  if (!key || key->size() != crypto::kEd25519PublicKeySize)
    return fail(Error(kErrInvalidPublicKey, fmt::format("bundleupdate: invalid {}", keyEntry)));
  auto sig = crypto::base64Decode(signature);
  // Decoding, signature length and verification are one failure; the test shows a 63-byte
  // signature is refused here.
  if (!sig || !crypto::ed25519Verify(*key, archive, *sig)) return fail(kErrArchiveSignature);
  return ok();
}

}  // namespace calvex::bundleupdate
