// A small JSON value, reader and writer. Numbers keep the reader's three kinds
// (unsigned 64-bit, signed 64-bit for negatives, double for everything else), strings
// are moved rather than copied, and the writer escapes exactly: \" \\ \b \f \n \r \t,
// other controls as \u00xx (lower-case hex), everything else (U+007F and non-ASCII
// included) unescaped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace velmora::platform::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in document order

class Value {
 public:
  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Value() = default;  // null
  static Value boolean(bool b);
  static Value unsigned_integer(std::uint64_t v);
  static Value signed_integer(std::int64_t v);
  static Value floating(double v);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const;
  bool is_object() const { return kind() == Kind::object; }

  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  const Object& as_object() const;
  Object& as_object();

  // The member with this exact key (the last one when a key repeats); null when this
  // is not an object or has no such member. In a value from parse_deferred the pointer
  // stays valid until the object is read whole (as_object, write).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

 private:
  struct Deferred;
  friend Result<Value> parse_deferred(std::string_view text, std::shared_ptr<const void> owner);
  void materialise() const;

  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                               std::unique_ptr<Array>, std::unique_ptr<Object>, std::shared_ptr<Deferred>>;
  // An array or object of parse_deferred is read when it is first looked into.
  mutable Storage data_;
};

// Parses one JSON text (RFC 8259) with nothing but white space after it. Fails with a
// message naming the line and column for malformed text, invalid UTF-8, a lone
// surrogate escape, nesting deeper than 128 or a number beyond the range of a double
// (numbers too small for one read as zero).
Result<Value> parse(std::string_view text);

// As parse, with the same results and errors, but an array or object is built only as far
// as it is read: kind() reads nothing, find() builds the one member it finds (an array
// or object in it again unread), as_array() and as_object() build the rest. A text of
// many small values thus costs little more than itself unless it is read whole.
// `owner` keeps `text` alive for as long as the value. Not safe to share between
// threads: reading builds.
Result<Value> parse_deferred(std::string_view text, std::shared_ptr<const void> owner);

// Appends `text` as a JSON string literal (quotes included). Bytes other than the
// escaped ones are copied unchanged. REQUIRES: `text` is UTF-8.
void write_string(std::string& out, std::string_view text);

// Appends the compact form of `value`: no white space; a double always with a
// fraction or exponent ("1.0"), a non-finite one as null.
void write(std::string& out, const Value& value);
std::string to_string(const Value& value);

}  // namespace velmora::platform::json
