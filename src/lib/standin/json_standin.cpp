// Stand-in for platform/json.cpp over nlohmann::json until the real one lands.
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace velmora::platform::json {

// Each factory fills one variant alternative. Arrays and objects sit behind unique_ptr, which lets
// Value contain itself.
Value Value::boolean(bool b) { Value v; v.data_ = b; return v; }
Value Value::unsigned_integer(std::uint64_t x) { Value v; v.data_ = x; return v; }
Value Value::signed_integer(std::int64_t x) { Value v; v.data_ = x; return v; }
Value Value::floating(double x) { Value v; v.data_ = x; return v; }
Value Value::string(std::string s) { Value v; v.data_ = std::move(s); return v; }
Value Value::array(Array items) { Value v; v.data_ = std::make_unique<Array>(std::move(items)); return v; }
Value Value::object(Object members) { Value v; v.data_ = std::make_unique<Object>(std::move(members)); return v; }

// kind() casts the variant index directly, so Kind's enumerator order must match the variant's
// alternative order.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }
// Each accessor uses std::get, which throws std::bad_variant_access when the value holds another
// kind.
bool Value::as_bool() const { return std::get<bool>(data_); }
std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(data_); }
std::int64_t Value::as_signed() const { return std::get<std::int64_t>(data_); }
double Value::as_double() const { return std::get<double>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
std::string& Value::as_string() { return std::get<std::string>(data_); }
const Array& Value::as_array() const { return *std::get<std::unique_ptr<Array>>(data_); }
const Object& Value::as_object() const { return *std::get<std::unique_ptr<Object>>(data_); }

// The scan runs from the last member, so the last of several equal keys wins. A non-object has no
// members and yields null.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  const Object& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}
// Reuses the const search and removes const from its result.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

namespace {
Value convert(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value::unsigned_integer(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto v = j.get<std::int64_t>();
      // Non-negative integers become unsigned, so 5 and -5 get different kinds while 5 always gets
      // the same one. Null and any type not handled by a case become a default Value.
      return v >= 0 ? Value::unsigned_integer(static_cast<std::uint64_t>(v)) : Value::signed_integer(v);
    }
    case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array a;
      for (const auto& e : j) a.push_back(convert(e));
      return Value::array(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), convert(it.value()));
      return Value::object(std::move(o));
    }
    default: return Value();
  }
}
}  // namespace

Result<Value> parse(std::string_view text) {
  try {
    return convert(nlohmann::ordered_json::parse(text));
  } catch (const std::exception& e) {
    // Parse errors come back as a failure carrying the library's message instead of propagating.
    return fail(e.what());
  }
}

void write_string(std::string& out, std::string_view text) {
  // Quoting and escaping come from nlohmann's dump. Invalid UTF-8 is replaced rather than thrown,
  // so writing never fails on bad bytes.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case Value::Kind::unsigned_integer: out += std::to_string(value.as_unsigned()); break;
    case Value::Kind::signed_integer: out += std::to_string(value.as_signed()); break;
    // nlohmann writes NaN and infinities as null, so those doubles do not round-trip.
    case Value::Kind::floating: out += nlohmann::json(value.as_double()).dump(); break;
    case Value::Kind::string: write_string(out, value.as_string()); break;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      // A comma goes before every element except the first, and no whitespace is written.
      for (const auto& e : value.as_array()) { if (!first) out += ','; first = false; write(out, e); }
      out += ']';
      break;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        // Keys use the same escaping as string values.
        write_string(out, k);
        out += ':';
        write(out, v);
      }
      out += '}';
      break;
    }
  }
}

std::string to_string(const Value& value) { std::string s; write(s, value); return s; }

}  // namespace velmora::platform::json
