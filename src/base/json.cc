#include "src/base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "src/base/secret.h"

namespace tessway::json {
namespace {

// Appends to the caller's string. std::string would free its old buffer unwiped whenever it grows; the
// text may hold a secret, so growing goes through reserve_wiped.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}

  void put(char c) {
    make_room(1);
    out_.push_back(c);
  }
  void put(const char* p, std::size_t n) {
    make_room(n);
    out_.append(p, n);
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  void make_room(std::size_t n) {
    if (out_.capacity() - out_.size() < n) reserve_wiped(out_, n);
  }

  std::string& out_;
};

// Length of the well-formed UTF-8 sequence that starts at p (its first byte is 0x80 or above), or 0 when
// it is not one: no overlong forms, no UTF-16 surrogates, nothing above U+10FFFF, no truncation.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A JSON string as JSON.stringify writes it; false when `text` is not valid UTF-8.
bool write_string(Sink& sink, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes that go out unchanged
  auto flush = [&] { sink.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  sink.put('"');
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    flush();
    switch (c) {
      case '"': sink.put("\\\"", 2); break;
      case '\\': sink.put("\\\\", 2); break;
      case '\b': sink.put("\\b", 2); break;
      case '\f': sink.put("\\f", 2); break;
      case '\n': sink.put("\\n", 2); break;
      case '\r': sink.put("\\r", 2); break;
      case '\t': sink.put("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        sink.put(esc, sizeof esc);
      }
    }
    ++p;
    run = p;
  }
  flush();
  sink.put('"');
  return true;
}

template <class Int>
void write_integer(Sink& sink, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  sink.put(buf, static_cast<std::size_t>(r.ptr - buf));
}

// JavaScript's Number-to-String: the shortest digits that read back to the same double, written plainly
// while the decimal exponent allows it and as d.ddde±x otherwise.
bool write_double(Sink& sink, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {  // also -0, which JSON.stringify writes as 0
    sink.put('0');
    return true;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    sink.put('-');
    ++p;
  }
  char digits[24];
  int k = 0;  // number of significant digits
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, r.ptr, exponent);
  const int n = exponent + 1;  // the value is 0.digits × 10^n
  if (k <= n && n <= 21) {
    sink.put(digits, static_cast<std::size_t>(k));
    for (int i = k; i < n; ++i) sink.put('0');
  } else if (0 < n && n <= 21) {
    sink.put(digits, static_cast<std::size_t>(n));
    sink.put('.');
    sink.put(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    sink.put("0.", 2);
    for (int i = n; i < 0; ++i) sink.put('0');
    sink.put(digits, static_cast<std::size_t>(k));
  } else {
    sink.put(digits[0]);
    if (k > 1) {
      sink.put('.');
      sink.put(digits + 1, static_cast<std::size_t>(k - 1));
    }
    sink.put('e');
    sink.put(n - 1 >= 0 ? '+' : '-');
    write_integer(sink, n - 1 >= 0 ? n - 1 : 1 - n);
  }
  return true;
}

std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

// One open array or object while writing; the writer keeps its own stack so that no nesting depth of a
// value built in code can exhaust the thread's stack.
struct OpenContainer {
  const Array* array = nullptr;  // set for an array
  std::size_t first = 0;         // an object's members: [first, first + count) of the sorted member list
  std::size_t count = 0;
  std::size_t next = 0;
};

// Builds the value from the parser's events. Boost.JSON 1.81's own number conversion can be off by one
// unit in the last place (about a third of random doubles come back changed), so doubles are converted
// again from their token text, correctly rounded.
class Builder {
 public:
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = String::max_size();
  static constexpr std::size_t max_string_size = String::max_size();

  using error_code = boost::json::error_code;
  using sv = boost::json::string_view;

  explicit Builder(boost::json::storage_ptr storage) : storage_(std::move(storage)) {}

  boost::json::value_stack stack;

  bool on_document_begin(error_code&) {
    stack.reset(storage_);
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack.push_object(n);  // keeps the last of any repeated member name
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(sv s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(sv s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv s, error_code&) {
    const bool minus = !number_.empty() ? number_.front() == '-' : !s.empty() && s.front() == '-';
    number_.clear();
    if (i == 0 && minus) {
      stack.push_double(-0.0);
    } else {
      stack.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double rough, sv s, error_code& ec) {
    std::string_view token = view(s);
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      token = number_;
    }
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    const bool minus = !token.empty() && token.front() == '-';
    number_.clear();
    if (r.ec == std::errc::result_out_of_range) {
      // Either beyond the largest double, which we refuse (it could never be written back), or below
      // the smallest one, which reads as zero as it does in JavaScript. Boost's rough value tells which.
      if (std::isinf(rough) || std::fabs(rough) >= 1) {
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      d = minus ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      ec = boost::json::error::syntax;
      return false;
    }
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }

 private:
  boost::json::storage_ptr storage_;
  std::string number_;  // a number's text when it arrives in pieces
};

}  // namespace

bool write(const Value& v, std::string& out) {
  Sink sink(out);
  std::vector<OpenContainer> open;
  // The members of every open object, each object's sorted in place; shared to spare an allocation per
  // object.
  std::vector<const boost::json::key_value_pair*> members;
  const Value* current = &v;
  for (;;) {
    if (current != nullptr) {
      switch (current->kind()) {
        case boost::json::kind::null: sink.put("null", 4); break;
        case boost::json::kind::bool_:
          if (current->get_bool()) {
            sink.put("true", 4);
          } else {
            sink.put("false", 5);
          }
          break;
        case boost::json::kind::int64: write_integer(sink, current->get_int64()); break;
        case boost::json::kind::uint64: write_integer(sink, current->get_uint64()); break;
        case boost::json::kind::double_:
          if (!write_double(sink, current->get_double())) return false;
          break;
        case boost::json::kind::string:
          if (!write_string(sink, view(current->get_string()))) return false;
          break;
        case boost::json::kind::array: {
          sink.put('[');
          const Array& a = current->get_array();
          open.push_back({&a, 0, a.size(), 0});
          break;
        }
        case boost::json::kind::object: {
          sink.put('{');
          const Object& o = current->get_object();
          const std::size_t first = members.size();
          for (const auto& member : o) members.push_back(&member);
          // string_view compares as unsigned bytes, which is the order we promise.
          std::sort(members.begin() + static_cast<std::ptrdiff_t>(first), members.end(),
                    [](const auto* a, const auto* b) { return view(a->key()) < view(b->key()); });
          open.push_back({nullptr, first, o.size(), 0});
          break;
        }
      }
      current = nullptr;
    }
    if (open.empty()) return true;
    OpenContainer& top = open.back();
    if (top.next == top.count) {
      sink.put(top.array != nullptr ? ']' : '}');
      if (top.array == nullptr) members.resize(top.first);
      open.pop_back();
      continue;
    }
    if (top.next > 0) sink.put(',');
    if (top.array != nullptr) {
      current = &(*top.array)[top.next];
    } else {
      const auto& member = *members[top.first + top.next];
      if (!write_string(sink, view(member.key()))) return false;
      sink.put(':');
      current = &member.value();
    }
    ++top.next;
  }
}

std::optional<std::string> to_text(const Value& v) {
  std::string text;
  if (!write(v, text)) {
    tessway::wipe(text);
    return std::nullopt;
  }
  return text;
}

struct PieceParser::Impl {
  explicit Impl(boost::json::storage_ptr storage) : parser(options(), std::move(storage)) {}

  static boost::json::parse_options options() {
    boost::json::parse_options options;
    // Boost counts max_depth as the number of arrays and objects open at once, which is our level count.
    options.max_depth = MAX_NESTING;
    return options;
  }

  boost::json::basic_parser<Builder> parser;
  bool failed = false;
};

PieceParser::PieceParser(boost::json::storage_ptr storage) : impl_(std::make_unique<Impl>(std::move(storage))) {}

PieceParser::~PieceParser() = default;

void PieceParser::feed(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  boost::json::error_code ec;
  // With more to come, the parser takes every byte unless it fails or the document ended before them.
  const std::size_t used = impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec || used != piece.size()) impl_->failed = true;
}

std::optional<Value> PieceParser::finish() {
  if (impl_->failed) return std::nullopt;
  boost::json::error_code ec;
  impl_->parser.write_some(false, "", 0, ec);
  if (ec || !impl_->parser.done()) return std::nullopt;
  return impl_->parser.handler().stack.release();
}

std::optional<Value> parse(std::string_view text, boost::json::storage_ptr storage) {
  PieceParser parser(std::move(storage));
  parser.feed(text);
  return parser.finish();
}

const Value& get(const Value& v, std::string_view key) {
  static const Value null_value;
  if (const Object* o = v.if_object()) {
    if (const Value* member = o->if_contains(boost::json::string_view(key.data(), key.size()))) return *member;
  }
  return null_value;
}

bool is_true(const Value& v) { return v.is_bool() && v.get_bool(); }

void set(Object& o, std::string_view key, Value v) {
  o.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(v));
}

}  // namespace tessway::json
