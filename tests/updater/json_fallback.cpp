// Stand-in for the JSON value's implementation, compiled only while the tree has no
// src/platform/json.cpp. Parses through nlohmann/json and converts.
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace velmora::platform::json {

// Each factory starts from a default Value, the one convert returns for null, and stores the
// payload in the variant. Arrays and objects are held through unique_ptr.
Value Value::boolean(bool b) { Value v; v.data_ = b; return v; }
Value Value::unsigned_integer(std::uint64_t x) { Value v; v.data_ = x; return v; }
Value Value::signed_integer(std::int64_t x) { Value v; v.data_ = x; return v; }
Value Value::floating(double x) { Value v; v.data_ = x; return v; }
Value Value::string(std::string s) { Value v; v.data_ = std::move(s); return v; }
Value Value::array(Array items) { Value v; v.data_ = std::make_unique<Array>(std::move(items)); return v; }
Value Value::object(Object members) { Value v; v.data_ = std::make_unique<Object>(std::move(members)); return v; }

// The Kind comes straight from the variant's index, so the Kind enumerators must stay in the same
// order as the variant's alternatives.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }
// std::get throws std::bad_variant_access when the kind differs, so callers check kind() first.
bool Value::as_bool() const { return std::get<bool>(data_); }
std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(data_); }
std::int64_t Value::as_signed() const { return std::get<std::int64_t>(data_); }
double Value::as_double() const { return std::get<double>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
std::string& Value::as_string() { return std::get<std::string>(data_); }
const Array& Value::as_array() const { return *std::get<std::unique_ptr<Array>>(data_); }
const Object& Value::as_object() const { return *std::get<std::unique_ptr<Object>>(data_); }

// A non-object gives null. The loop does not stop at a match, so with duplicate keys the last one
// wins.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) found = &v;
  }
  return found;
}
// The const search is reused; removing const is sound because *this is non-const here.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

namespace {

// ordered_json keeps members in document order, so each Object lists them as written.
Value convert(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    // nlohmann parses a non-negative integer as number_unsigned and a negative one as
    // number_integer, so 5 becomes unsigned_integer and -5 becomes signed_integer.
    case nlohmann::json::value_t::number_unsigned: return Value::unsigned_integer(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value::signed_integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array items;
      for (const auto& e : j) items.push_back(convert(e));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Object members;
      for (const auto& [k, v] : j.items()) members.emplace_back(k, convert(v));
      return Value::object(std::move(members));
    }
    // The remaining kinds, such as binary or discarded, become null.
    default: return Value();
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // With the third argument false, parsing throws nothing; bad text yields a discarded value,
  // which is checked next.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return convert(j);
}

}  // namespace velmora::platform::json
