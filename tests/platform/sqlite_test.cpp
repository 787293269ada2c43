#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqlite.hpp"

namespace velmora::platform {
namespace {

// Whether prepare accepts these arguments, each passed as its type says (a non-reference
// type is passed as a temporary).
template <class... Args>
concept Preparable = requires(const Database& db, Args&&... args) {
  db.prepare("select ?1", std::forward<Args>(args)...);
};

// Texts and blobs are bound without a copy, so a temporary that owns them would leave
// the statement pointing at freed bytes.
static_assert(!Preparable<std::string>);
static_assert(!Preparable<const std::string>);
static_assert(!Preparable<std::vector<std::uint8_t>>);
static_assert(!Preparable<std::array<std::uint8_t, 12>>);
static_assert(!Preparable<std::string&, std::int64_t, std::string>);
// What outlives the statement: named values, literals, views of them, numbers.
static_assert(Preparable<std::string&>);
static_assert(Preparable<const std::string&>);
static_assert(Preparable<const std::vector<std::uint8_t>&>);
static_assert(Preparable<const char (&)[5]>);
static_assert(Preparable<std::string_view>);
static_assert(Preparable<Blob>);
static_assert(Preparable<std::int64_t>);
static_assert(Preparable<std::optional<std::int64_t>>);

// An empty view may carry no pointer at all; it still binds as an empty value, not NULL.
TEST(Sqlite, EmptyTextsAndBlobsBindAsEmptyValuesNotNull) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().message;
  const std::string empty_text;
  const std::vector<std::uint8_t> empty_bytes;
  // 1: an empty text, 2: an empty blob, 0: anything else.
  constexpr std::string_view kKind =
      "select case when length(?1) is not 0 then 0 when typeof(?1)='text' then 1 when typeof(?1)='blob' then 2 "
      "else 0 end";
  struct Case {
    const char* name;
    Result<std::optional<std::int64_t>> bound;
    std::int64_t kind;
  };
  const Case cases[] = {
      {"string_view{}", db->query_value<std::int64_t>(kKind, std::string_view{}), 1},
      {"empty string", db->query_value<std::int64_t>(kKind, empty_text), 1},
      {"Blob{}", db->query_value<std::int64_t>(kKind, Blob{}), 2},
      {"empty vector", db->query_value<std::int64_t>(kKind, Blob(empty_bytes)), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bound) << c.bound.error().message;
    ASSERT_TRUE(c.bound->has_value());
    EXPECT_EQ(**c.bound, c.kind);
  }
}

}  // namespace
}  // namespace velmora::platform
