/*
 * Tests DesktopStore::open against a temporary directory, an in-memory credential store and a
 * fixed clock. A first start creates the directories, the database with its schema in WAL mode,
 * and one base64 key entry of 32 bytes. Later starts reuse the key and keep existing rows. A bad
 * key entry, a path that names a file, a file that is not a database, or a foreign table of the
 * same name makes the open fail and leaves what was there as it was. The sqlite3 command-line
 * tool, run through popen, inspects the database from outside the store.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "desktop_store/desktop_store.hpp"
#include "platform/base64.hpp"
#include "support/temp_dir.hpp"

using namespace velmora::store;
using velmora::platform::CredentialStore;
using velmora::platform::FixedClock;
using velmora::platform::MemoryCredentialStore;

namespace {

// Returns the command's standard output, or an empty string if popen fails. unique_ptr never calls
// pclose on a null pipe, and the loop stops on null.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  char buf[4096];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

class StoreOpenTest : public ::testing::Test {
 protected:
  // The store directory lies two levels below the temporary directory and does not exist yet, so
  // open has to create the missing parents.
  std::filesystem::path dir() const { return tmp_.path() / "nested" / "app.velmora.planner"; }
  std::filesystem::path db_path() const { return dir() / "planner-cache-v1.sqlite3"; }
  StoreResult<std::unique_ptr<DesktopStore>> open() { return DesktopStore::open(dir(), credentials_, clock_); }
  // Reads the key entry straight from the in-memory credential store under the names the store
  // uses, so the store itself is bypassed.
  std::optional<std::string> key_entry() const { return credentials_.peek("app.velmora.planner", "desktop-cache-v1"); }

  velmora::testing::TempDir tmp_;
  MemoryCredentialStore credentials_;
  FixedClock clock_;
};

TEST_F(StoreOpenTest, FirstStartCreatesEverything) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(std::filesystem::exists(db_path()));

  auto key = key_entry();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);
  // Decoding the 44 characters gives the 32 raw key bytes.
  EXPECT_EQ(velmora::platform::base64_decode(*key)->size(), 32u);
  EXPECT_EQ(credentials_.size(), 1u);

  // The schema as the sqlite3 tool sees it, and the journal mode stored in the file.
  EXPECT_EQ(run("sqlite3 '" + db_path().string() + "' .schema"),
            "CREATE TABLE cache_items(namespace text not null,cache_key text not null,nonce blob not null,"
            "ciphertext blob not null,updated_at integer not null,expires_at integer,primary key(namespace,cache_key));\n"
            "CREATE INDEX cache_items_expiry_idx on cache_items(expires_at) where expires_at is not null;\n"
            "CREATE TABLE mutation_outbox(action_id text primary key,namespace text not null,"
            "mutation_type text not null,nonce blob not null,ciphertext blob not null,attempts integer not null "
            "default 0,last_error text,next_attempt_at integer not null default 0,created_at integer not null);\n"
            "CREATE INDEX mutation_outbox_pending_idx on mutation_outbox(namespace,next_attempt_at,created_at);\n"
            "CREATE TABLE offline_accounts(scope_key text primary key,nonce blob not null,"
            "ciphertext blob not null,label text not null,updated_at integer not null);\n");
  EXPECT_EQ(run("sqlite3 '" + db_path().string() + "' 'pragma journal_mode'"), "wal\n");
}

TEST_F(StoreOpenTest, SecondStartReusesTheKeyAndLeavesRowsAlone) {
  ASSERT_TRUE(open());
  auto first_key = key_entry();
  // Inserts a row behind the store's back. The second open must keep it, so opening does not
  // recreate or clear tables that already exist.
  ASSERT_EQ(run("sqlite3 '" + db_path().string() +
                "' \"insert into offline_accounts values('s',x'00','ct','label',1)\""),
            "");
  ASSERT_TRUE(open());
  EXPECT_EQ(key_entry(), first_key);
  EXPECT_EQ(run("sqlite3 '" + db_path().string() + "' 'select label from offline_accounts'"), "label\n");
}

TEST_F(StoreOpenTest, AWrongKeyEntryFailsAndIsNeverReplaced) {
  // 31 and 33 bytes are valid base64 of the wrong size, and the empty entry also counts as a bad
  // key. The 43-character, newline and leading-space cases fail in the base64 decoder, whose own
  // message comes back unchanged.
  std::vector<std::uint8_t> k31(31, 1), k33(33, 1), k32(32, 1);
  const std::string valid = velmora::platform::base64_encode(k32);
  const std::pair<std::string, std::string> cases[] = {
      {"", "ongeldige desktop cachesleutel"},
      {velmora::platform::base64_encode(k31), "ongeldige desktop cachesleutel"},
      {velmora::platform::base64_encode(k33), "ongeldige desktop cachesleutel"},
      {valid.substr(0, 43), "Invalid padding"},
      {valid + "\n", "Invalid symbol 10, offset 44."},
      {" " + valid, "Invalid symbol 32, offset 0."},
  };
  // Each case writes the bad entry and expects the open to fail with its message. The entry must
  // still hold the bad value afterwards.
  for (const auto& [entry, message] : cases) {
    credentials_.put("app.velmora.planner", "desktop-cache-v1", entry);
    auto store = open();
    ASSERT_FALSE(store) << entry;
    EXPECT_EQ(store.error().message, message) << entry;
    EXPECT_EQ(key_entry(), entry);
  }
}

TEST_F(StoreOpenTest, ALostKeyIsCreatedAnew) {
  ASSERT_TRUE(open());
  auto first_key = key_entry();
  // With the entry gone, open creates a different key instead of failing.
  credentials_.erase("app.velmora.planner", "desktop-cache-v1");
  ASSERT_TRUE(open());
  ASSERT_TRUE(key_entry());
  EXPECT_NE(key_entry(), first_key);
}

// dir() names a regular file, so the directory cannot be made. The open fails before any key entry
// is written, and the file keeps its content.
TEST_F(StoreOpenTest, DirectoryPathNamingAFile) {
  std::filesystem::create_directories(dir().parent_path());
  std::ofstream(dir()) << "a file";
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().message.empty());
  EXPECT_EQ(credentials_.size(), 0u);
  std::ifstream in(dir());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "a file");
}

// 4096 bytes of 'x' have no SQLite header, so SQLite's own message is returned. The credential
// store stays empty, which shows the database is opened first.
TEST_F(StoreOpenTest, AFileThatIsNoDatabaseFailsBeforeTheCredentialStore) {
  std::filesystem::create_directories(dir());
  std::ofstream(db_path()) << std::string(4096, 'x');
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "file is not a database");
  EXPECT_EQ(credentials_.size(), 0u);
}

// The message is SQLite's text followed by the path that could not be opened.
TEST_F(StoreOpenTest, AnUnopenableDatabaseNamesItsPath) {
  std::filesystem::create_directories(db_path());  // a directory where the file belongs
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "unable to open database file: " + db_path().string());
}

// Each credential operation fails in turn. The client's message passes through as it is and no
// entry is left behind. The database was made before the key was sought, so its five schema
// objects (three tables and two indexes) stay.
TEST_F(StoreOpenTest, CredentialFailuresPassTheClientsMessage) {
  using Op = MemoryCredentialStore::Op;
  for (auto op : {Op::open, Op::get, Op::set}) {
    credentials_.fail_on(op, "Platform secure storage failure: test");
    auto store = open();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "Platform secure storage failure: test");
    EXPECT_FALSE(key_entry());
    credentials_.clear_failures();
  }
  // Database and schema stay.
  EXPECT_EQ(run("sqlite3 '" + db_path().string() + "' \"select count(*) from sqlite_master where name not like 'sqlite_%'\""),
            "5\n");
}

// A cache_items table with other columns is not dropped or altered. The schema step that needs
// expires_at fails with SQLite's message, and the row holding 1 is still there.
TEST_F(StoreOpenTest, AForeignTableOfTheSameNameIsLeftUnchanged) {
  std::filesystem::create_directories(dir());
  ASSERT_EQ(run("sqlite3 '" + db_path().string() + "' 'create table cache_items(x text); insert into cache_items values(1)'"),
            "");
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "no such column: expires_at");
  EXPECT_EQ(run("sqlite3 '" + db_path().string() + "' 'select x from cache_items'"), "1\n");
}

}  // namespace
