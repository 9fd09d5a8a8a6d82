#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/json/record.h"

namespace calvex::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
  static auto jsonFields() {
    return fields(field("name", &Inner::name), field("n", &Inner::n, omitempty));
  }
};

struct Sample {
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  std::optional<double> opt;
  std::optional<int64_t> optOmit;
  std::vector<std::string> list;
  std::vector<Inner> nulls;
  std::vector<std::string> omitList;
  std::map<std::string, std::string> m;
  Raw raw;
  Raw rawOmit;
  Inner inner;
  std::optional<Inner> maybe;
  std::string omitStr;
  std::vector<float> floats;
  static auto jsonFields() {
    return fields(field("s", &Sample::s), field("i", &Sample::i), field("b", &Sample::b), field("d", &Sample::d),
                  field("opt", &Sample::opt), field("opt_omit", &Sample::optOmit, omitempty),
                  field("list", &Sample::list), field("nulls", &Sample::nulls, nullIfEmpty),
                  field("omit_list", &Sample::omitList, omitempty), field("m", &Sample::m, omitempty),
                  field("raw", &Sample::raw), field("raw_omit", &Sample::rawOmit, omitempty),
                  field("inner", &Sample::inner), field("maybe", &Sample::maybe, omitempty),
                  field("omit_str", &Sample::omitStr, omitempty), field("floats", &Sample::floats, omitempty));
  }
};

TEST(JsonEncode, KeyOrderAndEmptyRules) {
  Sample s;
  EXPECT_EQ(encode(s),
            R"({"s":"","i":0,"b":false,"d":0,"opt":null,"list":[],"nulls":null,"raw":null,"inner":{"name":""}})");
  s.optOmit = 0;  // present even when 0
  s.maybe = Inner{"x", 2};
  s.m = {{"z", "1"}, {"a", "2"}};
  s.raw = Raw(R"( {"k": [1, 2]} )");
  s.floats = {0.001f, 0.5f, 1e-7f};
  s.d = 1e21;
  EXPECT_EQ(encode(s),
            R"({"s":"","i":0,"b":false,"d":1e+21,"opt":null,"opt_omit":0,"list":[],"nulls":null,)"
            R"("m":{"a":"2","z":"1"},"raw": {"k": [1, 2]} ,"inner":{"name":""},"maybe":{"name":"x","n":2},)"
            R"("floats":[0.001,0.5,1e-7]})");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {{0, "0"}, {0.7, "0.7"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"},
                        {1e21, "1e+21"}, {1e-6, "0.000001"}, {1.5e-7, "1.5e-7"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) {
    std::string out;
    Writer(out).number(c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonDecode, RoundTripKeepsPresenceAndRawBytes) {
  const std::string src =
      R"({"s":"h\u00e9llo \ud83d\ude00","i":-9223372036854775808,"b":true,"d":0.25,"opt":0,)"
      R"("list":["a","b"],"nulls":[{"name":"n","n":3}],"m":{"k":"v"},"raw":[1, {"x" : null}],)"
      R"("inner":{"name":"in"},"maybe":{"name":"m"},"floats":[0.5]})";
  auto s = decode<Sample>(src);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->s, "h\xc3\xa9llo \xf0\x9f\x98\x80");
  EXPECT_EQ(s->i, INT64_MIN);
  EXPECT_TRUE(s->b);
  ASSERT_TRUE(s->opt.has_value());
  EXPECT_EQ(*s->opt, 0);
  EXPECT_FALSE(s->optOmit.has_value());
  EXPECT_EQ(s->raw.view(), R"([1, {"x" : null}])");
  ASSERT_TRUE(s->maybe);
  EXPECT_EQ(s->maybe->name, "m");
  auto again = decode<Sample>(encode(*s));
  ASSERT_TRUE(again);
  EXPECT_EQ(encode(*again), encode(*s));
}

TEST(JsonDecode, SharedDocumentRawOutlivesTheCallersHandle) {
  auto doc = std::make_shared<const std::string>(R"({"raw":{"big":[1,2,3]},"s":"x"})");
  Sample s;
  ASSERT_TRUE(decodeSharedInto(doc, s));
  doc.reset();
  Sample copy = s;
  s = Sample{};
  EXPECT_EQ(copy.raw.view(), R"({"big":[1,2,3]})");
}

TEST(JsonDecode, NullsUnknownKeysAndCase) {
  auto s = decode<Sample>(
      R"({"S":"folded","s":"exact","unknown":{"deep":[1,2,{"a":[]}]},"list":null,"opt":null,)"
      R"("maybe":null,"raw":null,"i":null,"inner":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->s, "exact");  // last one wins: the folded key matched first
  EXPECT_TRUE(s->list.empty());
  EXPECT_FALSE(s->opt);
  EXPECT_FALSE(s->maybe);
  EXPECT_EQ(s->raw.view(), "null");
  auto folded = decode<Sample>(R"({"OMIT_STR":"x"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->omitStr, "x");
}

TEST(JsonDecode, StringDecodingRepairsBadText) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800x")", "\xef\xbf\xbdx"},          // lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},            // lone low surrogate
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},     // invalid byte
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
      {R"("\u0041\u00e9")", "A\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto v = decode<std::string>(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.json;
  }
}

TEST(JsonDecode, BrokenInputsAreErrors) {
  struct Case {
    std::string json;
    std::string errorPart;
  };
  const Case cases[] = {
      {"", "unexpected end"},
      {"{", "unexpected end"},
      {R"({"s":)", "unexpected end"},
      {R"({"s":"x")", "unexpected end"},
      {R"({"s" "x"})", "after object key"},
      {R"({"s":"x",})", "beginning of object key"},
      {R"({,"s":"x"})", "beginning of object key"},
      {R"({"s":"x"} x)", "after top-level value"},
      {R"({"s":"a\qb"})", "escape"},
      {R"({"s":"a\u12"})", "hexadecimal"},
      {"{\"s\":\"a\nb\"}", "in string literal"},
      {R"({"i":1.5})", "cannot unmarshal number 1.5"},
      {R"({"i":1e3})", "cannot unmarshal number 1e3"},
      {R"({"i":9223372036854775808})", "overflows"},
      {R"({"i":"1"})", "cannot unmarshal string into field i of type integer"},
      {R"({"inner":{"n":true}})", "cannot unmarshal bool into field inner.n of type integer"},
      {R"({"list":{}})", "cannot unmarshal object into field list of type array"},
      // A number the member cannot hold names the member too.
      {R"({"inner":{"n":2.0}})", "cannot unmarshal number 2.0 into field inner.n of type integer"},
      {R"({"inner":{"n":18446744073709551616}})",
       "cannot unmarshal number 18446744073709551616 into field inner.n of type integer: overflows a 64-bit integer"},
      {R"({"floats":[1e39]})", "cannot unmarshal number 1e39 into field floats of type number"},
      {R"({"i":)" + std::string(5000, '7') + "}", "cannot unmarshal number 77777777777777777777777777777777... into"},
      {R"({"d":01})", "after object key:value pair"},
      {R"({"d":-})", "numeric literal"},
      {R"({"d":1.})", "decimal point"},
      {R"({"d":1e})", "exponent"},
      {R"({"b":tru})", "literal true"},
      {R"({"raw":[1,]})", "beginning of value"},
      {R"({"raw":{"a":1,}})", "beginning of string"},
      {R"({"raw":[1 2]})", "after array element"},
      {R"({"floats":[1e39]})", "overflows a 32-bit float"},
      {R"({"d":1e400})", "out of range"},
      {R"({"raw":)" + std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto v = decode<Sample>(c.json);
    ASSERT_FALSE(v) << c.json;
    EXPECT_NE(v.error().message().find(c.errorPart), std::string::npos)
        << c.json.substr(0, 80) << " gave: " << v.error().message();
  }
}

TEST(JsonDecode, RawDepthLimitWithoutRecursion) {
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(validate(deep));
  std::string tooDeep = "[" + deep + "]";
  EXPECT_FALSE(validate(tooDeep));
}

}  // namespace
}  // namespace calvex::json
