/*
 * GoogleTest cases for the appcast reader, the date parser, item selection, rollout groups,
 * signature checks and firstNonEmpty. feedOf wraps item markup in one channel whose update
 * namespace is bound to "sp", and parsed adds a check that the parse succeeded. Most tests are
 * tables whose case names are attached to each failure message.
 */
#include "packages/bundlecore/appcast.h"

#include <gtest/gtest.h>

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/fnv.h"

namespace calvex::bundleupdate {
namespace {

using namespace std::chrono_literals;

// A feed around the given items, with the framework's namespace bound to "sp".
std::string feedOf(std::string_view items) {
  // Items go inside a single channel, after the channel's own title.
  return fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sp="{}"><channel><title>Calvex</title>{}</channel></rss>)",
                     kAppcastNamespace, items);
}

// An empty vector on failure lets the caller's size assertion report as well.
std::vector<Item> parsed(std::string_view items) {
  auto r = ParseAppcast(feedOf(items));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<Item>{};
}

// Each case removes the source that won the previous case, so the next source in order has to win.
TEST(ParseAppcast, VersionComesFromTheFirstOfFiveSources) {
  struct Case {
    const char* name;
    const char* item;
    const char* want;
  } cases[] = {
      {"item version first",
       R"(<item><title>t</title><sp:version>5</sp:version><sp:shortVersionString>3</sp:shortVersionString>
          <enclosure url="u" sp:version="4" sp:shortVersionString="2"/></item>)",
       "5"},
      {"enclosure version second",
       R"(<item><title>t</title><sp:shortVersionString>3</sp:shortVersionString>
          <enclosure url="u" sp:version="4" sp:shortVersionString="2"/></item>)",
       "4"},
      {"item short version third",
       R"(<item><title>t</title><sp:shortVersionString>3</sp:shortVersionString>
          <enclosure url="u" sp:shortVersionString="2"/></item>)",
       "3"},
      {"enclosure short version fourth",
       R"(<item><title>t</title><enclosure url="u" sp:shortVersionString="2"/></item>)", "2"},
      {"title last, trimmed", "<item><title>  \n 1.4.2\t </title><enclosure url=\"u\"/></item>",
       "1.4.2"},
      {"blank sources are skipped",
       R"(<item><sp:version>  </sp:version><enclosure url="u" sp:version=""/><title>7</title></item>)",
       "7"},
      // The version element wins even where the short version would compare
      // differently: feeds put comparable versions in it.
      {"version element over short version",
       R"(<item><sp:version>142</sp:version><sp:shortVersionString>1.4.2</sp:shortVersionString>
          <enclosure url="u"/></item>)",
       "142"},
      // Without the framework's namespace the names are other elements.
      {"unqualified version is not the framework's",
       R"(<item><version>9</version><title>1</title><enclosure url="u" version="9"/></item>)", "1"},
      {"CDATA and split text",
       "<item><title><![CDATA[ 2.0]]>.1 </title><enclosure url=\"u\"/></item>", "2.0.1"},
  };
  for (const auto& c : cases) {
    auto items = parsed(c.item);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].Version, c.want) << c.name;
  }
}

// Uses the prefix "s" instead of "sp", so matching depends on the namespace URI and not on the
// prefix. Of the five items in the first channel, only the first is usable: two lack a URL, one
// lacks a version, and one sits under another element.
TEST(ParseAppcast, ReadsEveryFieldOfEveryChannelAndSkipsUnusableItems) {
  std::string doc = fmt::format(R"(<?xml version="1.0"?>
<rss xmlns:s="{0}">
  <channel>
    <item>
      <title>Calvex 1.0</title>
      <pubDate>Tue, 02 Jan 2024 10:00:00 +0000</pubDate>
      <s:version>1.0.0</s:version>
      <s:phasedRolloutInterval> 86400 </s:phasedRolloutInterval>
      <description>
        Faster loads &amp; fewer <![CDATA[<restarts>]]>
      </description>
      <enclosure url="https://dl.example/a.zip" length=" 1234 " type="application/octet-stream"
                 s:edSignature="c2ln"/>
    </item>
    <item><title>no enclosure</title></item>
    <item><enclosure url="https://dl.example/noversion.zip"/></item>
    <item><title>2.0</title><enclosure length="5"/></item>
    <other><item><title>9.9</title><enclosure url="nested"/></item></other>
  </channel>
  <channel>
    <item><title>1.1.0</title><enclosure url="https://dl.example/b.zip"/></item>
  </channel>
</rss>)",
                                kAppcastNamespace);
  auto items = ParseAppcast(doc);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  const Item& a = (*items)[0];
  EXPECT_EQ(a.Version, "1.0.0");
  EXPECT_EQ(a.URL, "https://dl.example/a.zip");
  EXPECT_EQ(a.EdSignature, "c2ln");
  EXPECT_EQ(a.Length, 1234);
  EXPECT_EQ(a.PhasedRolloutInterval, 86400s);
  // Ten o'clock UTC, 7200 s before the noon value used in the date tests.
  EXPECT_EQ(a.PubDate, WallTime(1704189600s));
  // The entity is decoded, the CDATA is kept as literal text, and the surrounding white space is
  // trimmed.
  EXPECT_EQ(a.Description, "Faster loads & fewer <restarts>");
  const Item& b = (*items)[1];
  EXPECT_EQ(b.Description, "");
  EXPECT_EQ(b.Version, "1.1.0");
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.PhasedRolloutInterval, 0s);
  EXPECT_EQ(b.PubDate, WallTime{});
}

// A negative interval is stored as given; InPhase then treats it as no rollout.
TEST(ParseAppcast, EmptyIntegersReadAsZeroAndSignsAreKept) {
  auto items = parsed(R"(<item><title>1</title><sp:phasedRolloutInterval></sp:phasedRolloutInterval>
      <enclosure url="u" length=""/></item>
      <item><title>2</title><sp:phasedRolloutInterval>-5</sp:phasedRolloutInterval>
      <enclosure url="u" length="+7"/></item>)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Length, 0);
  EXPECT_EQ(items[0].PhasedRolloutInterval, 0s);
  EXPECT_EQ(items[1].Length, 7);
  EXPECT_EQ(items[1].PhasedRolloutInterval, -5s);
}

// Every failure must start with the wrapping prefix. An unbound prefix fails because the parser is
// namespace-aware. A bad length on an unusable item fails because integers are read before items
// are dropped.
TEST(ParseAppcast, BrokenFeedsFailAsAWhole) {
  const std::string ns(kAppcastNamespace);
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"empty", ""},
      {"not xml", "hello"},
      {"truncated", feedOf("<item><title>1</title>").substr(0, 120)},
      {"unclosed item", "<rss><channel><item><title>1</title></channel></rss>"},
      {"two roots", "<rss/><rss/>"},
      {"unbound prefix", "<rss><channel><item><sp:version>1</sp:version></item></channel></rss>"},
      {"bad length", feedOf(R"(<item><title>1</title><enclosure url="u" length="12kb"/></item>)")},
      {"length overflow",
       feedOf(R"(<item><title>1</title><enclosure url="u" length="99999999999999999999"/></item>)")},
      {"bad length on an unusable item", feedOf(R"(<item><enclosure length="x"/></item>)")},
      {"bad interval",
       feedOf("<item><title>1</title><sp:phasedRolloutInterval>1d</sp:phasedRolloutInterval>"
            "<enclosure url=\"u\"/></item>")},
      {"interval with a fraction",
       feedOf("<item><title>1</title><sp:phasedRolloutInterval>1.5"
            "</sp:phasedRolloutInterval><enclosure url=\"u\"/></item>")},
      {"undefined entity", feedOf("<item><title>&bogus;</title><enclosure url=\"u\"/></item>")},
      {"bad utf-8", feedOf("<item><title>\xff\xfe</title><enclosure url=\"u\"/></item>")},
      {"nul byte", std::string("<rss>\0</rss>", 12)},
  };
  for (const auto& c : cases) {
    auto r = ParseAppcast(c.doc);
    ASSERT_FALSE(r) << c.name;
    // rfind at position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().message().rfind("appcast parse: ", 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

// An internal subset, an external identifier and a bare declaration are all refused with the same
// error kind.
TEST(ParseAppcast, RefusesDocumentTypesSoNoEntityIsExpanded) {
  // A billion laughs: refused at the declaration, before any expansion.
  std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE rss [
  <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
  <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
]>
<rss><channel><item><title>&d;</title><enclosure url="u"/></item></channel></rss>)";
  std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE rss SYSTEM "file:///etc/passwd"><rss><channel/></rss>)";
  std::string bare = "<!DOCTYPE rss><rss/>";
  for (const auto& doc : {laughs, external, bare}) {
    auto r = ParseAppcast(doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kErrDoctype)) << r.error().message();
    EXPECT_EQ(r.error().message(), "appcast parse: document type declarations are not allowed");
  }
}

// Every accepted case describes the same instant, noon UTC. The refused cases cover each
// fixed-width field, each separator, lowercase zones, a missing zone and a year outside the range.
TEST(PubDate, NumericZoneAbbreviationOrNothing) {
  const WallTime noon(1704196800s);  // Tue, 02 Jan 2024 12:00:00 UTC
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"Tue, 02 Jan 2024 12:00:00 +0000", noon},
      {"Tue, 02 Jan 2024 14:30:00 +0230", noon},
      {"Tue, 02 Jan 2024 07:00:00 -0500", noon},
      {"Tue, 02 Jan 2024 12:00:00 GMT", noon},
      {"Tue, 02 Jan 2024 12:00:00 UTC", noon},
      {"Tue, 02 Jan 2024 04:00:00 PST", noon},
      {"Tue, 02 Jan 2024 12:00:00 CEST", noon},  // an unknown abbreviation reads as UTC
      {"Thu, 29 Feb 2024 00:00:00 +0000", WallTime(1709164800s)},
      {"2024-01-02T12:00:00Z", std::nullopt},
      {"Tue, 2 Jan 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 02 January 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 30 Feb 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 02 Jan 2024 24:00:00 GMT", std::nullopt},
      {"Tue, 02 Jan 2024 12:00:00 +2400", std::nullopt},
      {"Tue, 02 Jan 2024 12:00:00 +00:00", std::nullopt},
      {"Tue, 02 Jan 2024 12:00:00 gmt", std::nullopt},
      {"Tue, 02 Jan 2024 12:00:00", std::nullopt},
      {"Tue, 02 Jan 9999 12:00:00 GMT", std::nullopt},  // beyond the nanosecond range
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePubDate(c.text), c.want) << c.text;

  // An unreadable date is not an error: the item stays, with no date.
  auto items =
      parsed("<item><title>1</title><pubDate>yesterday</pubDate><enclosure url=\"u\"/></item>");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].PubDate, WallTime{});
}

// An item with the fields a test looks at; the rest empty.
Item release(std::string version, std::string url, WallTime pub = {}, Duration interval = {}) {
  Item it;
  it.Version = std::move(version);
  it.URL = std::move(url);
  it.PubDate = pub;
  it.PhasedRolloutInterval = interval;
  return it;
}

// "second" must not replace "first" and "mid" must not beat it. A pre-release current version
// still selects "first".
TEST(SelectItem, NewestAboveCurrentFirstAmongEquals) {
  auto item = [](std::string v, std::string url) { return release(std::move(v), std::move(url)); };
  std::vector<Item> items = {item("0.13.0", "old"), item("0.15.0", "first"),
                             item("v0.15", "second"), item("0.14.1", "mid"),
                             item("0.14.0", "same")};
  auto got = SelectItem(items, "0.14.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->URL, "first");
  EXPECT_EQ(SelectItem(items, "0.15.0"), std::nullopt);
  EXPECT_EQ(SelectItem({}, "0.1.0"), std::nullopt);
  EXPECT_EQ(SelectItem(items, "0.14.0-rc1")->URL, "first");
}

TEST(InPhase, GroupsAndIntervals) {
  EXPECT_EQ(crypto::fnv1a32("abc"), 440920331u);
  EXPECT_EQ(phaseGroup("abc"), 5u);
  EXPECT_EQ(phaseGroup(""), 2u);  // 2166136261 mod 7

  std::string group3;
  for (int i = 0; group3.empty(); ++i) {
    if (phaseGroup("node-" + std::to_string(i)) == 3) group3 = "node-" + std::to_string(i);
  }
  const WallTime pub(1700000000s);
  Item it = release("1", "u", pub, 86400s);
  // Group 3 with a one-day interval opens at 3 × 86400 = 259200 s, so one second earlier is out.
  EXPECT_FALSE(InPhase(group3, pub + 259199s, it));
  EXPECT_TRUE(InPhase(group3, pub + 259200s, it));
  // "abc" is group 5 and needs 5 × 86400 = 432000 s.
  EXPECT_FALSE(InPhase("abc", pub + 259200s, it));
  EXPECT_TRUE(InPhase("abc", pub + 5 * 86400s, it));

  std::string group0;
  for (int i = 0; group0.empty(); ++i) {
    if (phaseGroup("n" + std::to_string(i)) == 0) group0 = "n" + std::to_string(i);
  }
  EXPECT_TRUE(InPhase(group0, pub, it));
  // Before the publication time only group 0 is in.
  EXPECT_FALSE(InPhase(group3, pub - 1s, it));

  // No interval, a negative one, or no date: everyone is in phase.
  for (const Item& other :
       {release("1", "u", pub), release("1", "u", pub, -1s), release("1", "u", {}, 86400s)}) {
    EXPECT_TRUE(InPhase("abc", pub, other));
  }
  // The longest interval a feed can give neither overflows nor wraps.
  auto huge = parsed(
      "<item><title>1</title><pubDate>Tue, 02 Jan 2024 12:00:00 GMT</pubDate>"
      "<sp:phasedRolloutInterval>9223372036854775807</sp:phasedRolloutInterval>"
      "<enclosure url=\"u\"/></item>");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_FALSE(InPhase("abc", huge[0].PubDate + 100 * 365 * 86400s, huge[0]));
}

TEST(VerifyArchive, SignatureCoversTheWholeArchive) {
  std::string priv = *crypto::ed25519Generate();
  std::string pub = crypto::base64Encode(crypto::ed25519PublicKey(priv));
  // The 'y' in the last position makes the final byte differ from the rest, so a check that
  // skipped it would be caught.
  std::string archive(100000, 'x');
  archive[99999] = 'y';
  std::string sig = crypto::base64Encode(*crypto::ed25519Sign(priv, archive));
  EXPECT_TRUE(VerifyArchive(pub, archive, sig));

  std::string lastByte = archive;
  lastByte.back() = 'z';
  // Signing only the first 65536 bytes must not pass for the whole archive.
  std::string prefixOnly =
      crypto::base64Encode(*crypto::ed25519Sign(priv, archive.substr(0, 65536)));
  struct Case {
    const char* name;
    std::string archive, sig;
  } bad[] = {
      {"last byte changed", lastByte, sig},
      {"cut", archive.substr(0, archive.size() - 1), sig},
      {"signature over a prefix", archive, prefixOnly},
      {"not base64", archive, "***"},
      {"empty", archive, ""},
      {"short", archive, crypto::base64Encode(std::string(63, 'a'))},
  };
  for (const auto& c : bad) {
    auto st = VerifyArchive(pub, c.archive, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(is(st.error(), kErrArchiveSignature)) << c.name;
  }

  // A key of 31 bytes is refused before the signature is looked at.
  std::string shortKey = crypto::base64Encode(crypto::ed25519PublicKey(priv).substr(0, 31));
  for (const auto& [key, s] : {std::pair{shortKey, sig}, std::pair{shortKey, std::string("***")},
                               std::pair{std::string("not a key"), sig}}) {
    auto st = VerifyArchive(key, archive, s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kErrInvalidPublicKey));
    EXPECT_EQ(st.error().message(), "bundleupdate: invalid SUPublicEDKey");
  }
  // The entry name passed in appears in the message in place of the default.
  EXPECT_EQ(VerifyArchive(shortKey, archive, sig, "public_key").error().message(),
            "bundleupdate: invalid public_key");
}

TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  // Each blank entry is skipped, and the first entry with text is trimmed on both sides.
  EXPECT_EQ(firstNonEmpty({"", " \t\n", " a b ", "c"}), "a b");
  EXPECT_EQ(firstNonEmpty({"", "  "}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace calvex::bundleupdate
