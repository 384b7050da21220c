// The program's one JSON reader and writer.
//
// Everything the program writes goes through `write`: compact text whose object members are listed in
// ascending byte order of their names at every depth, whatever order the value holds them in, so the
// same value always gives the same bytes. `parse` reads one document the way the JavaScript peers (the
// page and the agent) write it, and keeps every number exactly as JSON.parse would read it.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessway::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// The deepest nesting `parse` accepts: the number of arrays and objects around the innermost value,
// the outermost one counting as level 1 (so "[[]]" is two levels deep and a scalar alone is zero).
inline constexpr std::size_t MAX_NESTING = 128;

// Appends the compact text of `v` to `out`: no whitespace between tokens, object members in ascending
// byte order of their names, strings escaped as JSON.stringify escapes them (every control character as
// an escape, so no raw line break is ever written; everything else, U+2028 included, as raw UTF-8),
// integers in decimal and doubles in JSON.stringify's shortest form ("1.5", "100", "1e+21", "1e-7",
// negative zero as "0").
// Returns false when a string or member name is not valid UTF-8 or a number is not finite; `out` then
// holds whatever was appended so far and the caller wipes it. The text is written straight into `out`;
// when `out` has to grow, the outgrown buffer is overwritten with zeros before it is released, so no
// stray copy of a secret is left behind in freed memory.
[[nodiscard]] bool write(const Value& v, std::string& out);

// `write` into a fresh string; nullopt when `write` fails (the partial text is wiped).
std::optional<std::string> to_text(const Value& v);

// Parses exactly one JSON document, which may be surrounded by JSON whitespace (space, tab, CR, LF) and
// nothing else. nullopt for empty input, trailing text, invalid UTF-8 (also lone surrogates written as
// escapes), nesting deeper than MAX_NESTING, a number too large for a double, or any syntax error.
// When a member name appears twice in one object, the last one wins.
// Number kinds, so that callers can tell how a number was written:
//   - an integer token without sign, fraction or exponent: int64 when it fits, else uint64 when it fits,
//     else double;
//   - a negative integer token: int64 when it fits, else double; "-0" is the double -0.0 (as in
//     JavaScript), never the int64 0;
//   - any token with a fraction or an exponent ("1.0", "1e0"): double, correctly rounded; a token below
//     the smallest double reads as zero.
// So a number is a plain non-negative integer exactly when it is an int64 >= 0 or a uint64.
// The document's memory comes from `storage` (the default resource when empty); a shared monotonic
// resource makes a large document cheap to build and to release.
std::optional<Value> parse(std::string_view text, boost::json::storage_ptr storage = {});

// Never fails: the member named `key`, or a null value for a missing key or when `v` is not an object.
// `parse` for a text that arrives in pieces: the document is built while the rest of the text is still on
// its way. The pieces, in order, form the text; finish() gives what `parse` would give for it.
class PieceParser {
 public:
  explicit PieceParser(boost::json::storage_ptr storage = {});
  ~PieceParser();
  PieceParser(const PieceParser&) = delete;
  PieceParser& operator=(const PieceParser&) = delete;

  void feed(std::string_view piece);
  // The document, or nullopt; the parser is spent afterwards.
  std::optional<Value> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

const Value& get(const Value& v, std::string_view key);

// Exact test: only the JSON value true (not 1, not "true").
bool is_true(const Value& v);

// Sets the member `key` of `o`, replacing its value when it exists.
void set(Object& o, std::string_view key, Value v);

}  // namespace tessway::json
