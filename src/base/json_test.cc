/*
 * Tests the JSON module through its public calls: the writer's member order, escaping, UTF-8
 * checks and number text; the reader's accepted input, number kinds, nesting limit and repeated
 * names; the piece parser against whole-text parsing; and the get, is_true and set helpers. The
 * helpers shown, written and nested build the expected text and readable failure messages.
 * ValueGenerator feeds the randomized round trips from a seeded mt19937_64, so every run sees the
 * same values. The last test writes a temporary file and runs the node command named by
 * TESSWAY_NODE; if that command gives no output, the line-count assertion fails.
 */
#include "src/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tessway::json {
namespace {

using namespace std::string_literals;

// Makes bytes readable in failure messages: each byte below 0x20 or from 0x7F up becomes \xHH, so
// a line feed shows as \x0a. Comparing shown() forms gives the same verdict as comparing raw
// bytes, but a mismatch shows up plainly.
std::string shown(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F) {
      char b[8];
      // "\x" plus two hex digits plus the terminating NUL is five bytes, which fits in b.
      std::snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Records a non-fatal failure when write refuses v; the test goes on with whatever text was
// appended before the refusal.
std::string written(const Value& v) {
  std::string out;
  EXPECT_TRUE(write(v, out)) << "could not write a value that should be writable";
  return out;
}

// Puts `levels` copies of open before inner and the same number of copies of close after it, so
// nested(2, "[", "1", "]") is "[[1]]". With "{\"a\":" as open, each level adds one object.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Writer

TEST(JsonWrite, IsCompactAndListsMembersInByteOrderAtEveryDepth) {
  Object inner;  // inserted in reverse order on purpose
  inner["d"] = nullptr;
  inner["c"] = true;
  Object outer;
  outer["b"] = 1;
  // Members are inserted as "b" then "a", and "a" holds inner, so the expected text checks the
  // sorting at two depths and shows that empty containers are written as [] and {}.
  outer["a"] = Array{inner, Array{}, Object{}};

  Object bytes;  // "" < "Z" < "a" < "a\0b" < "aa" < "\x7f" < "é" < "😀"
  // Names are inserted from the highest to the lowest, so insertion order never matches the
  // expected output.
  for (const char* k : {"\xF0\x9F\x98\x80", "\xC3\xA9", "\x7F", "aa", "a", "Z", ""}) bytes[k] = 0;
  // The s suffix keeps the embedded NUL; a plain C string would end at it and give the name "a".
  bytes["a\0b"s] = 1;

  Object request;
  request["value"] = nullptr;
  request["method"] = "status";
  request["id"] = 3;

  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {outer, R"({"a":[{"c":true,"d":null},[],{}],"b":1})"},
      {bytes, "{\"\":0,\"Z\":0,\"a\":0,\"a\\u0000b\":1,\"aa\":0,\"\x7F\":0,\"\xC3\xA9\":0,\"\xF0\x9F\x98\x80\":0}"},
      {request, R"({"id":3,"method":"status","value":null})"},
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(""), R"("")"},
      {Array{1, "x", nullptr, Array{Array{}}}, R"([1,"x",null,[[]]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(written(c.value)), shown(c.text));
  }
}

// write appends and never clears, so the text already in the string stays in front.
TEST(JsonWrite, AppendsToWhatTheStringAlreadyHolds) {
  std::string out = "prefix:";
  ASSERT_TRUE(write(Array{1, 2}, out));
  EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JsonWrite, EscapesEveryControlCharacterAndLeavesOtherTextRaw) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case '\b': expected = R"(\b)"; break;
      case '\t': expected = R"(\t)"; break;
      case '\n': expected = R"(\n)"; break;
      case '\f': expected = R"(\f)"; break;
      case '\r': expected = R"(\r)"; break;
      default: {
        char b[8];
        // %04x gives lowercase hex, the same case as the writer's hex table.
        std::snprintf(b, sizeof b, "\\u%04x", c);
        expected = b;
      }
    }
    // A one-byte std::string can also hold c == 0, which a C string could not carry.
    const std::string s(1, static_cast<char>(c));
    EXPECT_EQ(written(Value(s)), "\"" + expected + "\"") << "control character " << c;
    Object o;
    o[s] = 1;
    EXPECT_EQ(written(o), "{\"" + expected + "\":1}") << "control character " << c << " in a name";
  }
  // Apart from control characters, only the quote and the backslash are escaped; slash, DEL,
  // U+2028 and U+2029 and multi-byte text pass through raw.
  const struct {
    std::string text, json;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"line\r\nbreak", R"("line\r\nbreak")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029 stay raw
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},  // U+FFFF, U+10FFFF
      {"a\0b"s, R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(written(Value(c.text))), shown(c.json));
  }
}

TEST(JsonWrite, RefusesInvalidUtf8InValuesAndNamesAtAnyDepth) {
  // Each entry breaks UTF-8 in its own way. Each is tried alone, inside other text, as a member
  // name and two containers deep, because the writer checks names and values at every depth.
  const std::string invalid[] = {
      "\x80",              // continuation byte alone
      "\xBF",              //
      "\xC3",              // truncated two-byte sequence
      "\xC3(",             //
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong three-byte
      "\xE0\x9F\xBF",      //
      "\xED\xA0\x80",      // UTF-16 surrogate U+D800
      "\xED\xBF\xBF",      // U+DFFF
      "\xE2\x82",          // truncated at the end
      "\xF0\x80\x80\x80",  // overlong four-byte
      "\xF0\x8F\xBF\xBF",  //
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "ok\xF0\x9F\x98",  // emoji cut short
  };
  for (const auto& bad : invalid) {
    std::string out;
    // write reports the failure itself; the to_text calls below check that the failure becomes
    // nullopt.
    EXPECT_FALSE(write(Value(bad), out)) << shown(bad);
    EXPECT_FALSE(to_text(Value("fine " + bad + " text")).has_value()) << shown(bad);
    Object named;
    named[bad] = 1;
    EXPECT_FALSE(to_text(named).has_value()) << "as a name: " << shown(bad);
    Object deep;
    deep["a"] = Array{1, Object{{"b", Array{Value(bad)}}}};
    EXPECT_FALSE(to_text(deep).has_value()) << "deep: " << shown(bad);
  }
  // The edges of each valid range are accepted.
  const std::string valid[] = {"\x7F",         "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",
                               "\xED\x9F\xBF", "\xEE\x80\x80",     "\xEF\xBF\xBF",     "\xF0\x90\x80\x80",
                               "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  // to_text returns an optional, so equality with a plain string also requires that the write
  // succeeded.
  for (const auto& good : valid) {
    EXPECT_EQ(to_text(Value(good)), "\"" + good + "\"") << shown(good);
  }
}

TEST(JsonWrite, WritesDoublesTheWayJavaScriptDoes) {
  // The thresholds follow n = exponent + 1 in the writer. 1e20 has n = 21 and is written plainly,
  // while 1e21 has n = 22 and switches to "1e+21". 1e-6 has n = -5 and stays "0.000001", while
  // 1e-7 has n = -6 and becomes "1e-7". For 18446744073709551616.0 the shortest digits are 17 long
  // with n = 20, so three zeros are padded on.
  const struct {
    double d;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.2345e-6, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.25e-7, "1.25e-7"},
      {9007199254740992.0, "9007199254740992"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
  };
  // Each text is the exact output expected from the writer.
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(Value(c.d)), c.text) << c.text;
  }
}

TEST(JsonWrite, RefusesNumbersThatAreNotFinite) {
  // Infinities and NaN are refused at the top level and also when nested inside an array and an
  // object.
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    EXPECT_FALSE(write(Value(d), out)) << d;
    EXPECT_FALSE(to_text(Array{1, Object{{"x", d}}}).has_value()) << d;
  }
}

TEST(JsonWrite, HandlesNestingFarDeeperThanTheReaderAccepts) {
  // The reader refuses anything deeper than 128 levels, so a value this deep can only be built in
  // code. Writing it checks the writer's own container stack.
  constexpr std::size_t levels = 5000;
  Value v = Array{};
  // Each step moves the previous value into a new one-element array: the first Array{} plus 4999
  // wrappers gives 5000 levels.
  for (std::size_t i = 1; i < levels; ++i) v = Array{std::move(v)};
  EXPECT_EQ(to_text(v), nested(levels, "[", "", "]"));
}

// ---------------------------------------------------------------------------------------------------
// Reader

TEST(JsonParse, AcceptsOneDocumentWithJsonWhitespaceAroundIt) {
  const struct {
    std::string text, rewritten;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n{ \"b\" : [ 1 , true ] ,\n\"a\" : { } }\r\n\t ", R"({"a":{},"b":[1,true]})"},
      {"\"\\u00e9\\ud83d\\ude00\\u2028\\/\"", "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8/\""},
      {"\"\xE2\x80\xA8\"", "\"\xE2\x80\xA8\""},
      {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {"[\"\\u0000\"]", R"(["\u0000"])"},
      {"-12.5e1", "-125"},
      {"1e-400", "0"},  // below the smallest double: zero, as in JavaScript
      {"[]", "[]"},
      {"\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << shown(c.text);
    EXPECT_EQ(shown(written(*v)), shown(c.rewritten)) << shown(c.text);
  }
}

TEST(JsonParse, RefusesAnythingButOneWellFormedDocument) {
  // Covers empty and whitespace-only input, trailing or second documents, whitespace that is not
  // JSON whitespace, comments, loose number forms, numbers beyond the largest double, bad literals
  // and names, unterminated text, raw control characters in strings, bad escapes, lone surrogates,
  // and invalid UTF-8 in values and names.
  const std::string refused[] = {
      "",
      " \t\r\n",
      "1 2",
      "{} x",
      "{}{}",
      "[1]]",
      "1\0"s,
      "\f1",  // form feed is not JSON whitespace
      "1\v",
      "\xC2\xA0" "1",  // nor is NO-BREAK SPACE
      "\xEF\xBB\xBF" "1",  // byte-order mark
      "[1,]",
      "{\"a\":1,}",
      "/* comment */ 1",
      "1 // comment",
      "01",
      "+1",
      ".5",
      "1.",
      "1e",
      "-",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "1e400",  // beyond the largest double: it could never be written back
      "-1e400",
      "1.7976931348623159e308",
      "tru",
      "True",
      "nul",
      "'a'",
      "{a:1}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{1:1}",
      "[1",
      "\"abc",
      "\"a\nb\"",  // raw control character inside a string
      "\"a\tb\"",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\ud800\"",  // lone surrogates written as escapes
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"\\udc00\\ud800\"",
      "\"\xFF\"",  // invalid UTF-8 in a value
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xC3\"",
      "{\"\xFF\":1}",  // and in a name
      "{\"a\xED\xBF\xBF\":1}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse(text).has_value()) << shown(text);
  }
}

// How each number token comes back. A caller that needs a plain non-negative integer (no sign,
// fraction or exponent) accepts exactly an int64 >= 0 or a uint64.
TEST(JsonParse, KeepsEachNumberInAKindThatShowsHowItWasWritten) {
  using boost::json::kind;
  const struct {
    const char* token;
    kind k;
    double value;  // compared numerically; integers are small enough or checked below
  } cases[] = {
      {"1", kind::int64, 1},
      {"0", kind::int64, 0},
      {"1.0", kind::double_, 1},
      {"1e0", kind::double_, 1},
      {"1E2", kind::double_, 100},
      {"-1", kind::int64, -1},
      {"-0", kind::double_, -0.0},
      {"-0.0", kind::double_, -0.0},
      {"9223372036854775807", kind::int64, 9223372036854775807.0},
      {"9223372036854775808", kind::uint64, 9223372036854775808.0},
      {"18446744073709551615", kind::uint64, 18446744073709551615.0},
      {"18446744073709551616", kind::double_, 18446744073709551616.0},
      {"-9223372036854775808", kind::int64, -9223372036854775808.0},
      {"-9223372036854775809", kind::double_, -9223372036854775808.0},
      {"-1e-400", kind::double_, -0.0},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.token);
    ASSERT_TRUE(v.has_value()) << c.token;
    EXPECT_EQ(v->kind(), c.k) << c.token;
    // Converts whatever kind came back to double, so one column of expected values serves all
    // three kinds.
    const double got = v->is_double() ? v->get_double()
                       : v->is_int64() ? static_cast<double>(v->get_int64())
                                       : static_cast<double>(v->get_uint64());
    EXPECT_EQ(got, c.value) << c.token;
    // signbit tells -0.0 from 0.0, which EXPECT_EQ treats as equal; this is what proves that "-0"
    // gives a negative zero.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.token;
  }
  // A double cannot hold these extremes exactly (the int64 maximum rounds to 2^63 through double),
  // so they are checked again in their own types.
  EXPECT_EQ(parse("9223372036854775807")->get_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551615")->get_uint64(), std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonParse, ReadsDoublesCorrectlyRounded) {
  // The first three come back one unit in the last place off through Boost.JSON 1.81's own conversion;
  // the rest are edges (subnormals, the largest double, more digits than a double holds).
  const struct {
    const char* token;
    double value;
  } cases[] = {
      {"1.3927926388013963e-143", 1.3927926388013963e-143},
      {"1.8088101387491814e-140", 1.8088101387491814e-140},
      {"5.409760742964738e+124", 5.409760742964738e+124},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.token);
    ASSERT_TRUE(v.has_value()) << c.token;
    ASSERT_TRUE(v->is_double()) << c.token;
    // The comparison is exact: a value one unit in the last place off fails.
    EXPECT_EQ(v->get_double(), c.value) << c.token;
  }
}

// A level is one array or object around a value; the outermost one is level 1.
TEST(JsonParse, AcceptsNestingUpTo128LevelsAndNoDeeper) {
  // Ties the literal depths below to the constant, so a change to MAX_NESTING fails compilation
  // here and not through confusing parse failures.
  static_assert(MAX_NESTING == 128);
  // The inner text counts too. nested(127, "{\"a\":", "{}", "}") is 128 objects, and each
  // "[{\"a\":" step opens two containers, so 64 steps make exactly 128.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(128, "[", "", "]"), true},
      {nested(129, "[", "", "]"), false},
      {nested(128, "[", "1", "]"), true},
      {nested(129, "[", "1", "]"), false},
      {nested(127, "{\"a\":", "{}", "}"), true},
      {nested(128, "{\"a\":", "{}", "}"), false},
      {nested(64, "[{\"a\":", "0", "}]"), true},  // two levels per step
      {nested(64, "[{\"a\":", "[0]", "}]"), false},
      {"{\"x\":" + nested(127, "[", "", "]") + "}", true},
      {"{\"x\":" + nested(128, "[", "", "]") + "}", false},
      {" " + nested(128, "[", "", "]") + "\n", true},
  };
  for (const auto& c : cases) {
    // Only the first 24 bytes and the length are shown, because these texts run to hundreds of
    // bytes.
    EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text.substr(0, 24) << " (" << c.text.size() << " bytes)";
  }
  // Depth is what is open at once, not how many containers there are.
  std::string wide = "[";
  // There are 300 siblings, each 127 arrays deep inside the outer array, so at most 128 are open
  // at once, even though there are over 38,000 arrays in all.
  for (int i = 0; i < 300; ++i) wide += nested(128 - 1, "[", "", "]") + ",";
  wide += "0]";
  EXPECT_TRUE(parse(wide).has_value());
}

TEST(JsonParse, LetsTheLastOfRepeatedMemberNamesWin) {
  const struct {
    std::string text, rewritten;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1,"x":[2]},"a":{"y":1,"y":null}})", R"({"a":{"y":null}})"},
      {R"([{"k":"first","k":"second","k":"third"}])", R"([{"k":"third"}])"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},  // the same name written two ways
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(written(*v), c.rewritten) << c.text;
  }
  // Large objects are kept in a hash table rather than a list: same rule.
  std::string big = "{";
  // Builds 100 names from m0 to m99, each holding its own index. The final "m7" repeats an
  // existing name, so the size stays 100.
  for (int i = 0; i < 100; ++i) big += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"m7\":\"last\"}";
  const auto v = parse(big);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->get_object().size(), 100u);
  EXPECT_EQ(get(*v, "m7"), Value("last"));
  // No "m7":7 anywhere in the output shows that the earlier value was dropped and not kept next to
  // the new one.
  EXPECT_EQ(written(*v).find("\"m7\":7"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Helpers

// Read in pieces, wherever the text is cut, a document comes out exactly as it does read whole: the same
// value, the same number kinds, the same refusals.
TEST(JsonParse, PiecesGiveWhatTheWholeTextGives) {
  // Mixes accepted documents with every kind of refusal: trailing text, a second document, invalid
  // UTF-8, an unterminated object, a lone surrogate escape, an overflowing number, whitespace
  // only, and 129 levels. A refusal must also match across pieces.
  const std::vector<std::string> texts = {
      " {\"id\":1,\"result\":{\"a\":[true,false,null],\"b\":\"x\\u00e9\\n\\\"y\"}}\r\n",
      "[-0,1.5e3,12345678901234567890,-9223372036854775808,0.1,1e-400]\n",
      "{\"k\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
      "{\"id\":1} x\n",
      "{\"id\":1}{\"id\":2}",
      "{\"id\":1,\"result\":\"\xff\"}\n",
      "{\"id\":1,",
      "\"\\ud800\"",
      "1e999",
      " \n",
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<Value> whole = parse(text);
    // Feeds the text in slices of a fixed size, the last one possibly shorter; a 10-byte text in
    // pieces of 3 goes in as 3, 3, 3, 1.
    auto pieces_of = [&](std::size_t size) {
      PieceParser parser;
      for (std::size_t at = 0; at < text.size(); at += size) parser.feed(std::string_view(text).substr(at, size));
      return parser.finish();
    };
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      const std::optional<Value> pieced = pieces_of(size);
      // Comparing optionals checks presence and value together; the to_text comparison adds that
      // both write the same bytes.
      EXPECT_EQ(pieced, whole) << "pieces of " << size;
      if (pieced && whole) {
        EXPECT_EQ(to_text(*pieced), to_text(*whole));
      }
    }
    // Tries every two-piece split. At cut 0 the first piece is empty, and at cut == size the
    // second one is; feed ignores empty pieces, so both must still give the whole-text result.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      PieceParser parser;
      parser.feed(std::string_view(text).substr(0, cut));
      parser.feed(std::string_view(text).substr(cut));
      EXPECT_EQ(parser.finish(), whole) << "cut at " << cut;
    }
  }
}

TEST(JsonHelpers, GetNeverFailsAndIsTrueAcceptsOnlyTrue) {
  // Dereferencing without a check is fine here because the literal is known to parse.
  const Value doc = *parse(R"({"t":true,"f":false,"one":1,"s":"true","n":null,"o":{"t":true},"":"empty"})");
  const struct {
    Value value;
    std::string key;
    Value expected;
    bool is_true_expected;
  } cases[] = {
      {doc, "t", true, true},
      {doc, "f", false, false},
      {doc, "one", 1, false},
      {doc, "s", "true", false},
      {doc, "n", nullptr, false},
      {doc, "missing", nullptr, false},
      {doc, "", "empty", false},
      {doc, "T", nullptr, false},
      {get(doc, "o"), "t", true, true},
      {Array{true}, "0", nullptr, false},
      {Value("t"), "t", nullptr, false},
      {Value(nullptr), "t", nullptr, false},
      {Value(1), "t", nullptr, false},
  };
  // Among the cases, an array with key "0" gives null, because get looks only into objects and
  // never indexes arrays.
  for (const auto& c : cases) {
    const Value& got = get(c.value, c.key);
    EXPECT_EQ(got, c.expected) << written(c.value) << " [" << c.key << "]";
    EXPECT_EQ(is_true(got), c.is_true_expected) << written(c.value) << " [" << c.key << "]";
  }
  // Values that JavaScript treats as truthy are still not true here; only the JSON value true
  // passes.
  for (const Value& v : {Value(1), Value(1.0), Value("true"), Value(Array{true}), Value(nullptr), Value(false)}) {
    EXPECT_FALSE(is_true(v)) << written(v);
  }
  EXPECT_TRUE(is_true(Value(true)));
}

TEST(JsonHelpers, SetAddsOrReplacesAndNeverDuplicates) {
  Object o;
  set(o, "b", 1);
  set(o, "a", "x");
  set(o, "b", Array{2});
  set(o, "a\0"s, true);  // a different name from "a"
  // The second "b" replaced the first, and "a\0" is a name of its own, so there are three members.
  EXPECT_EQ(o.size(), 3u);
  // The output also shows byte ordering: "a" < "a\0" < "b".
  EXPECT_EQ(to_text(o), R"({"a":"x","a\u0000":true,"b":[2]})");
}

// ---------------------------------------------------------------------------------------------------
// Generated values

// Random values of every kind. Strings mix ASCII, every control character, quotes, backslashes and
// multi-byte characters; doubles are random bit patterns plus some round ones.
class ValueGenerator {
 public:
  // js_safe: integers within JavaScript's exact range and no names JavaScript would reorder (names that
  // start with a digit), so that node's JSON.stringify can be compared byte for byte.
  ValueGenerator(std::uint64_t seed, bool js_safe) : rng_(seed), js_safe_(js_safe) {}

  // Chooses among 8 kinds while depth remains, but only the 6 scalar kinds at depth 0, so depth
  // bounds the nesting: value(4) gives at most 4 levels of containers.
  Value value(int depth) {
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return integer();
      // In js_safe mode a random uint64 could exceed 2^53 and lose digits in JavaScript, so
      // integer() is used instead.
      case 3: return js_safe_ ? integer() : Value(static_cast<std::uint64_t>(rng_()));
      case 4: return number();
      case 5: return Value(text(12));
      case 6: {
        Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        Object o;
        for (int n = pick(6); n > 0; --n) {
          // One name in four is a single letter from a to c, so names repeat often and set's
          // replacement gets exercised.
          std::string name = pick(4) == 0 ? std::string(1, static_cast<char>('a' + pick(3))) : text(6);
          if (js_safe_ && !name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(0, "k");
          set(o, name, value(depth - 1));  // names repeat now and then: replaced
        }
        return o;
      }
    }
  }

  // A quarter are multiples of 1/8 in [-125, 124.875], a quarter are powers of ten from 1e-30 to
  // 1e29 with a random sign, and half are random bit patterns.
  double number() {
    switch (pick(4)) {
      case 0: return static_cast<double>(pick(2000) - 1000) / 8;
      case 1: return std::pow(10.0, pick(60) - 30) * (pick(2) ? 1 : -1);
      default: {
        for (;;) {  // random bits; about one pattern in 2048 is not finite
          const std::uint64_t bits = rng_();
          double d;
          // memcpy turns the 64 random bits into a double without breaking aliasing rules.
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
      }
    }
  }

  // Up to max_length code points, each drawn from one of seven groups. No group reaches U+D800 to
  // U+DFFF or goes above U+10FFFF, so the result is always valid UTF-8.
  std::string text(int max_length) {
    std::string s;
    for (int n = pick(max_length + 1); n > 0; --n) {
      std::uint32_t cp;
      switch (pick(7)) {
        case 0: cp = static_cast<std::uint32_t>(pick(0x20)); break;
        // Picks one of quote, backslash, slash and DEL. All are below 0x80, so converting the char
        // gives no sign problem.
        case 1: cp = "\"\\/\x7F"[pick(4)]; break;
        case 2: cp = 0x80 + static_cast<std::uint32_t>(pick(0x780)); break;
        // 0xE000 + pick(0x2000) reaches 0xFFFF, the top of the three-byte range, next to the two
        // line-separator characters.
        case 3: cp = pick(2) ? 0x2028 + static_cast<std::uint32_t>(pick(2)) : 0xE000 + pick(0x2000); break;
        case 4: cp = 0x800 + static_cast<std::uint32_t>(pick(0xD800 - 0x800)); break;
        case 5: cp = 0x10000 + static_cast<std::uint32_t>(pick(0x100000)); break;
        default: cp = 0x20 + static_cast<std::uint32_t>(pick(0x5F)); break;
      }
      append_utf8(s, cp);
    }
    return s;
  }

 private:
  // Uniform enough for test data: an integer in [0, n).
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  Value integer() {
    // Magnitudes below 2^53 with a random sign, which JavaScript holds exactly; otherwise any
    // 64-bit pattern read as int64.
    if (js_safe_ || pick(2)) return static_cast<std::int64_t>(rng_() % (1ull << 53)) * (pick(2) ? 1 : -1);
    return static_cast<std::int64_t>(rng_());
  }

  // Encodes one code point as UTF-8. For example, 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937_64 rng_;
  bool js_safe_;
};

TEST(JsonRoundTrip, WritingWhatWasReadGivesTheSameText) {
  // The seed is fixed, so a failure repeats on every run.
  ValueGenerator gen(20261212, false);
  for (int i = 0; i < 3000; ++i) {
    const Value v = gen.value(4);
    const std::string text = written(v);
    // Control bytes must always be escaped, so a raw one in the output means the escaping failed.
    ASSERT_TRUE(std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20; })) << shown(text);
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << shown(text);
    // Writing what was read must give identical bytes, which covers sorting, escapes and number
    // text together.
    ASSERT_EQ(shown(written(*back)), shown(text));
  }
  // Doubles on their own: every finite bit pattern reads back as the same double (negative zero aside).
  for (int i = 0; i < 20000; ++i) {
    const double d = gen.number();
    const auto back = parse(*to_text(Value(d)));
    ASSERT_TRUE(back.has_value());
    // A double with an integral value may come back as an integer kind: 100.0 is written as "100",
    // which reads as int64. So got accepts any kind.
    const double got = back->is_double() ? back->get_double()
                       : back->is_int64() ? static_cast<double>(back->get_int64())
                                          : static_cast<double>(back->get_uint64());
    // Negative zero is written as "0" and reads back as int64 0; it passes only because 0 == -0.0.
    ASSERT_EQ(got, d) << *to_text(Value(d));
  }
}

// Runs node's JSON.stringify(JSON.parse(line)) over each line and returns its output lines.
std::vector<std::string> through_node(const std::vector<std::string>& lines) {
  const auto dir = std::filesystem::path(testing::TempDir());
  // The process id in the file name keeps parallel test runs in the same temp directory from
  // clashing.
  const auto input = dir / ("json_test_node_input_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream f(input, std::ios::binary);
    // Every line ends in a newline, so split leaves one empty last element, which the script pops.
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string script =
      "const lines = require('fs').readFileSync(process.argv[1], 'utf8').split('\\n');"
      "lines.pop();"
      "process.stdout.write(lines.map(l => JSON.stringify(JSON.parse(l))).join('\\n') + '\\n');";
  // The script sits inside shell double quotes and uses only single quotes itself. Each \\n
  // reaches node as a \n escape inside a JavaScript string.
  const std::string command = "'" TESSWAY_NODE "' -e \"" + script + "\" '" + input.string() + "'";
  std::vector<std::string> out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::string all;
    char buf[65536];
    // Reads node's whole output before closing the pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    ::pclose(p);
    std::istringstream in(all);
    // The writer never emits a raw newline, so each output line matches exactly one input line.
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  std::filesystem::remove(input);
  return out;
}

TEST(JsonRoundTrip, TextMatchesJavaScriptsJsonStringify) {
  // js_safe keeps integers within 2^53 and keeps names from starting with a digit, so node's
  // output can match byte for byte.
  ValueGenerator gen(7, true);
  std::vector<std::string> ours;
  for (int i = 0; i < 2000; ++i) ours.push_back(written(gen.value(3)));
  for (int i = 0; i < 5000; ++i) ours.push_back(written(Value(gen.number())));
  // One long string exercises the escaping over many characters in a single line.
  ours.push_back(written(Value(gen.text(2000))));
  const auto theirs = through_node(ours);
  // If node is missing or fails, the output is empty and the test fails here instead of passing
  // vacuously.
  ASSERT_EQ(theirs.size(), ours.size()) << "node did not answer every line";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(shown(theirs[i]), shown(ours[i])) << "line " << i;
  }
}

}  // namespace
}  // namespace tessway::json
