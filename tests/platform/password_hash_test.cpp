/*
 * Tests password hashing in the PHC string format: the unpadded B64 codec, splitting a string into
 * identifier, version, parameters, salt and hash, producing Argon2 hashes, and verifying a
 * password against a parsed string. Expected hashes come from outside the code under test. They
 * are made either by the argon2 command-line tool run through a shell pipe or by calling
 * libargon2's argon2_ctx directly. Verification runs in two steps, parse_phc and then
 * verify_password. The refusal tests check that grammar errors and unacceptable Argon2 settings
 * fail at different stages, each with its own message prefix.
 */
#include "platform/password_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

// Views the string's bytes as unsigned bytes without copying, so the span is valid only while the
// string is.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The encoded hash that the argon2 command-line tool prints: an independent reference.
std::string argon2_cli(std::string_view password, std::string_view salt, std::string_view args) {
  // printf %s feeds the password with no trailing newline. The salt and flags go on the tool's
  // command line, and -e asks for the encoded string alone.
  std::string cmd = "printf %s '" + std::string(password) + "' | argon2 '" + std::string(salt) + "' " +
                    std::string(args) + " -e";
  FILE* pipe = popen(cmd.c_str(), "r");
  // An empty result equals no expected hash, so the comparing test fails.
  if (!pipe) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  int status = pclose(pipe);
  // A non-zero exit returns the status as text, which cannot equal a PHC string, so the assertion
  // fails and shows the status.
  if (status != 0) return "argon2 tool failed with status " + std::to_string(status);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<void> verify(std::string_view password, std::string_view phc) {
  auto parsed = parse_phc(phc);
  // The "parse: " prefix lets a failure message show which of the two steps refused the text.
  if (!parsed) return std::unexpected(Error{"parse: " + parsed.error().message});
  return verify_password(password, *parsed);
}

// ---- B64 ----

TEST(PhcB64, RoundTripsEveryTailLength) {
  using namespace std::string_literals;
  // Each prefix of n bytes, for n from 0 to 8, encodes without padding to ceil(4n/3) characters
  // and decodes back. So 1 byte gives 2 characters, 2 give 3, 3 give 4 and 7 give 10.
  const std::string data = "\x00\xff\x10 abc\x80"s;
  const char* expected[] = {"", "AA", "AP8", "AP8Q", "AP8QIA", "AP8QIGE", "AP8QIGFi", "AP8QIGFiYw", "AP8QIGFiY4A"};
  for (std::size_t n = 0; n <= data.size(); ++n) {
    auto text = phc_b64_encode(bytes(std::string_view(data).substr(0, n)));
    EXPECT_EQ(text, expected[n]);
    auto back = phc_b64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), data.substr(0, n));
  }
}

TEST(PhcB64, RefusesNonCanonicalText) {
  // Refused: lengths of the form 4k+1 such as A and AAAAA, padding, non-zero unused bits in the
  // last character as in AB and AAB, and characters outside the alphabet, including - and _.
  for (std::string_view bad : {"A", "AAAAA", "AA==", "AB", "AAB", "A*AA", "AA AA", "AA-A", "AA_A"})
    EXPECT_FALSE(phc_b64_decode(bad)) << bad;
}

// ---- Parsing ----

TEST(ParsePhc, SplitsEveryField) {
  // keyid sits between t and p, so the checks on params[2] show that parameters keep their text
  // order.
  auto p = parse_phc("$argon2id$v=19$m=65536,t=3,keyid=AAEC,p=4$c29tZXNhbHQ$AAECAwQFBgcICQ");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->id, "argon2id");
  EXPECT_EQ(p->version, 19u);
  ASSERT_EQ(p->params.size(), 4u);
  EXPECT_EQ(p->params[0].name, "m");
  EXPECT_EQ(p->params[0].value, "65536");
  EXPECT_EQ(p->params[2].name, "keyid");
  EXPECT_EQ(p->params[2].value, "AAEC");
  // The salt is kept as its B64 text, while the hash is decoded into bytes, ten bytes from its
  // 14-character field.
  EXPECT_EQ(p->salt, "c29tZXNhbHQ");
  EXPECT_EQ(p->hash, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ParsePhc, OptionalFieldsMayBeLeftOut) {
  struct Case {
    std::string_view text;
    bool version, params, salt, hash;
  };
  // Fields are told apart by shape: v= gives the version, a field with = gives parameters, and the
  // next fields give the salt and then the hash. The scrypt case shows that other identifiers
  // parse at this stage. It also shows that the salt may hold . and -, which the hash refuses.
  const Case cases[] = {
      {"$argon2id", false, false, false, false},
      {"$argon2id$v=19", true, false, false, false},
      {"$argon2id$m=1", false, true, false, false},
      {"$argon2id$c2FsdA", false, false, true, false},
      {"$argon2id$c2FsdA$AAAA", false, false, true, true},
      {"$argon2id$v=16$c2FsdA$AAAA", true, false, true, true},
      {"$argon2id$m=1$c2FsdA", false, true, true, false},
      {"$scrypt$ln=15,r=8,p=1$abc.def-$AAAA", false, true, true, true},
  };
  for (const auto& c : cases) {
    auto p = parse_phc(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->version.has_value(), c.version) << c.text;
    EXPECT_EQ(!p->params.empty(), c.params) << c.text;
    EXPECT_EQ(p->salt.has_value(), c.salt) << c.text;
    EXPECT_EQ(p->hash.has_value(), c.hash) << c.text;
  }
}

TEST(ParsePhc, RefusesTextsOutsideTheGrammar) {
  // 33 characters, one past the 32 allowed for an identifier or a parameter name.
  const std::string long_name(33, 'a');
  const std::string cases[] = {
      "",
      "argon2id$v=19$m=1$c2FsdA$AAAA",     // no leading "$"
      "$",                                 // empty identifier
      "$argon2id$",                        // empty trailing field
      "$argon2id$$c2FsdA$AAAA",            // empty field
      "$Argon2id$v=19$c2FsdA$AAAA",        // upper case in the identifier
      "$argon2_id$c2FsdA$AAAA",            // "_" in the identifier
      "$" + long_name + "$c2FsdA$AAAA",    // identifier over 32 characters
      "$argon2id$v=$c2FsdA$AAAA",          // empty version
      "$argon2id$v=019$c2FsdA$AAAA",       // leading zero
      "$argon2id$v=1x$c2FsdA$AAAA",        // not decimal
      "$argon2id$v=99999999999$c2FsdA",    // beyond 32 bits
      "$argon2id$m=1,,t=2$c2FsdA$AAAA",    // empty parameter
      "$argon2id$m=1,t$c2FsdA$AAAA",       // parameter without "="
      "$argon2id$M=1$c2FsdA$AAAA",         // upper case in a name
      "$argon2id$" + long_name + "=1$c2FsdA",
      "$argon2id$m=1_0$c2FsdA$AAAA",       // "_" in a value
      "$argon2id$m=1,m=2$c2FsdA$AAAA",     // repeated parameter
      "$argon2id$m=1$t=2$c2FsdA$AAAA",     // a second parameter field
      "$argon2id$c2F*dA$AAAA",             // "*" in the salt
      "$argon2id$c2FsdA$AA*A",             // "*" in the hash
      "$argon2id$c2FsdA$AAAAA",            // hash of length 4k + 1
      "$argon2id$c2FsdA$AB",               // hash with non-zero unused bits
      "$argon2id$c2FsdA$AA-A",             // "-" is no B64 character
      "$argon2id$c2FsdA$AAAA$AAAA",        // a field after the hash
      "$argon2id$v=19$m=1$c2FsdA$AAAA\n",  // trailing line break
  };
  for (const auto& text : cases) {
    auto p = parse_phc(text);
    EXPECT_FALSE(p) << "accepted: " << text;
    if (!p) {
      // Every grammar failure carries this prefix, which sets it apart from refusals of settings.
      EXPECT_TRUE(p.error().message.starts_with("password hash is not a PHC string")) << p.error().message;
    }
  }
}

// ---- Hashing ----

TEST(HashPasswordPhc, OfflineSettingsGiveThe97CharacterString) {
  const std::string salt = "somesaltsomesalt";
  auto phc = hash_password_phc("correct horse", bytes(salt), kOfflinePasswordSettings);
  ASSERT_TRUE(phc) << phc.error().message;
  // 97 = 31 for "$argon2id$v=19$m=19456,t=2,p=1$" + 22 B64 characters for the 16-byte salt + 1 for
  // "$" + 43 for the 32-byte hash.
  EXPECT_EQ(phc->size(), 97u);
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // These flags spell out the offline settings: argon2id, 2 passes, 19456 KiB of memory, 1 lane
  // and 32 bytes of output.
  EXPECT_EQ(*phc, argon2_cli("correct horse", salt, "-id -t 2 -k 19456 -p 1 -l 32"));
}

TEST(HashPasswordPhc, MatchesTheReferenceToolAcrossSettings) {
  struct Case {
    Argon2Settings settings;
    std::string_view cli_args;
  };
  // Settings read as variant, version, memory, passes, lanes and output length, matching the tool
  // flags beside them. Version 16 goes to the tool as -v 10, and version 19 needs no flag.
  const Case cases[] = {
      {{Argon2Variant::argon2i, 16, 64, 3, 2, 16}, "-i -v 10 -t 3 -k 64 -p 2 -l 16"},
      {{Argon2Variant::argon2d, 19, 256, 1, 4, 64}, "-d -t 1 -k 256 -p 4 -l 64"},
      {{Argon2Variant::argon2id, 19, 32, 1, 1, 10}, "-id -t 1 -k 32 -p 1 -l 10"},
  };
  const std::string salt = "saltsaltsalt";
  for (const auto& c : cases) {
    auto reference = argon2_cli("p\xc3\xa4sswoord", salt, c.cli_args);
    auto phc = hash_password_phc("p\xc3\xa4sswoord", bytes(salt), c.settings);
    ASSERT_TRUE(phc) << phc.error().message;
    EXPECT_EQ(*phc, reference) << c.cli_args;
    // The tool's own string also verifies, and adding one trailing space to the password makes it
    // fail.
    EXPECT_TRUE(verify("p\xc3\xa4sswoord", reference)) << c.cli_args;
    EXPECT_FALSE(verify("p\xc3\xa4sswoord ", reference)) << c.cli_args;
  }
}

TEST(HashPasswordPhc, ReportsTheLibraryMessage) {
  // A five-byte salt is below libargon2's minimum, and the library's own error text is expected
  // unchanged.
  auto phc = hash_password_phc("password", bytes("short"), kOfflinePasswordSettings);
  ASSERT_FALSE(phc);
  EXPECT_EQ(phc.error().message, argon2_error_message(ARGON2_SALT_TOO_SHORT));
}

// ---- Verification ----

// A hash computed straight with libargon2, for settings the tool cannot express.
std::string reference_phc(std::string_view head, std::string_view password, std::string_view salt,
                          std::string_view ad, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                          std::size_t out_len = 32, argon2_type type = Argon2_id,
                          std::uint32_t version = ARGON2_VERSION_13) {
  std::vector<std::uint8_t> out(out_len);
  // Value-initialising the context leaves the secret, the allocator callbacks and the flags empty.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  // With no associated data, the pointer is null and the length is 0.
  ctx.ad = ad.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(const_cast<char*>(ad.data()));
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  // Threads change only speed, so one thread gives the same output as the p lanes run in parallel.
  ctx.threads = 1;
  ctx.version = version;
  EXPECT_EQ(argon2_ctx(&ctx, type), ARGON2_OK);
  // Salt and hash are encoded here from raw bytes and appended to head. So a head can name
  // parameters other than the m, t and p used for the hash, as the refusal tests need.
  return std::string(head) + "$" + phc_b64_encode(bytes(salt)) + "$" + phc_b64_encode(out);
}

TEST(VerifyPassword, TakesMissingSettingsFromTheDefaults) {
  const std::string salt = "saltsaltsaltsalt";
  struct Case {
    std::string text;
    bool ok;
  };
  // The p=2,m=64 case leaves t out, so verification uses the default t=2, which matches the value
  // the reference used. The version-10 hash fails because an absent version means 19.
  const Case cases[] = {
      // Version absent: 19, not libargon2's 16.
      {reference_phc("$argon2id$m=64,t=1,p=1", "pw", salt, "", 64, 1, 1), true},
      {reference_phc("$argon2id$m=64,t=1,p=1", "pw", salt, "", 64, 1, 1, 32, Argon2_id, ARGON2_VERSION_10), false},
      // No parameters at all: m=19456, t=2, p=1.
      {reference_phc("$argon2id$v=19", "pw", salt, "", 19456, 2, 1), true},
      {reference_phc("$argon2id", "pw", salt, "", 19456, 2, 1), true},
      // Some left out, the rest in any order.
      {reference_phc("$argon2id$v=19$p=2,m=64", "pw", salt, "", 64, 2, 2), true},
      {reference_phc("$argon2i$v=19$t=1,m=64,p=1", "pw", salt, "", 64, 1, 1, 32, Argon2_i), true},
  };
  for (const auto& c : cases) {
    auto r = verify("pw", c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error().message);
  }
}

TEST(VerifyPassword, KeyIdIsAcceptedAndDataIsAssociatedData) {
  const std::string salt = "saltsaltsaltsalt";
  const std::string ad = "\x01\x02\x03";  // B64 "AQID"
  // The data parameter carries the associated data as B64, and the reference hash is computed with
  // those same three bytes.
  auto with_data = reference_phc("$argon2id$v=19$m=64,t=1,p=1,data=AQID", "pw", salt, ad, 64, 1, 1);
  EXPECT_TRUE(verify("pw", with_data));
  // The same hash without its data no longer verifies.
  std::string without = with_data;
  // 10 is the length of ",data=AQID".
  without.replace(without.find(",data=AQID"), 10, "");
  EXPECT_FALSE(verify("pw", without));
  // keyid does not enter the hash: the reference is computed with no key, and verification still
  // passes.
  auto with_keyid = reference_phc("$argon2id$v=19$keyid=AAECAwQFBgc,m=64,t=1,p=1", "pw", salt, "", 64, 1, 1);
  EXPECT_TRUE(verify("pw", with_keyid));
}

TEST(VerifyPassword, RefusesSettingsArgon2DoesNotAccept) {
  const std::string salt = "saltsaltsaltsalt";
  const std::string good = reference_phc("$argon2id$v=19$m=64,t=1,p=1", "pw", salt, "", 64, 1, 1);
  // The tail is reused unchanged, so each case below differs from the good string only in the
  // fields it edits.
  const std::string tail = good.substr(good.find("$c2Fsd"));  // "$salt$hash"
  // Every case parses but is then refused as settings. Twelve keyid characters decode to 9 bytes,
  // and 44 data characters decode to 33. "data=A" has length 4k+1. "c2FsdA" decodes to only 4
  // bytes. m=64 split over 9 lanes gives 7 blocks each.
  const std::string cases[] = {
      "$argon2x$v=19$m=64,t=1,p=1" + tail,         // another algorithm
      "$scrypt$v=19$m=64,t=1,p=1" + tail,
      "$argon2id$v=17$m=64,t=1,p=1" + tail,        // another version
      "$argon2id$v=19$m=64,t=1,p=1,x=1" + tail,    // unknown parameter
      "$argon2id$v=19$m=064,t=1,p=1" + tail,       // not a PHC decimal
      "$argon2id$v=19$m=,t=1,p=1" + tail,
      "$argon2id$v=19$m=abc,t=1,p=1" + tail,
      "$argon2id$v=19$m=4294967296,t=1,p=1" + tail,  // beyond 32 bits
      "$argon2id$v=19$m=7,t=1,p=1" + tail,         // below Argon2's minimum memory
      "$argon2id$v=19$m=64,t=1,p=9" + tail,        // fewer than 8 blocks per lane
      "$argon2id$v=19$m=64,t=0,p=1" + tail,
      "$argon2id$v=19$m=64,t=1,p=0" + tail,
      "$argon2id$v=19$m=64,t=1,p=1,keyid=AAECAwQFBgcI" + tail,  // keyid over 8 bytes
      "$argon2id$v=19$m=64,t=1,p=1,data=" + std::string(44, 'A') + tail,  // data over 32 bytes
      "$argon2id$v=19$m=64,t=1,p=1,data=A" + tail,  // data not B64
      "$argon2id$v=19$m=64,t=1,p=1",               // no salt
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA",  // no hash
      "$argon2id$v=19$m=64,t=1,p=1$c2Fsd$AAAAAAAAAAAAAA",     // salt not B64
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$AAAAAAAAAAAAAA",    // salt under 8 bytes
  };
  for (const auto& text : cases) {
    auto parsed = parse_phc(text);
    ASSERT_TRUE(parsed) << "must parse: " << text << ": " << parsed.error().message;
    auto r = verify_password("pw", *parsed);
    ASSERT_FALSE(r) << "verified: " << text;
    EXPECT_TRUE(r.error().message.starts_with("password hash settings refused: ")) << text << ": " << r.error().message;
  }
  // The unedited string still verifies, so each refusal above comes from its edit alone.
  EXPECT_TRUE(verify("pw", good));
}

TEST(VerifyPassword, OutputLengthComesFromTheStoredHash) {
  const std::string salt = "saltsaltsaltsalt";
  // 9 and 65 lie just outside the accepted range of 10 to 64 output bytes.
  for (std::size_t len : {9, 10, 64, 65}) {
    auto text = reference_phc("$argon2id$v=19$m=64,t=1,p=1", "pw", salt, "", 64, 1, 1, len);
    bool accepted = len >= 10 && len <= 64;
    EXPECT_EQ(verify("pw", text).has_value(), accepted) << len;
  }
  // A truncated hash is not a prefix match.
  auto full = reference_phc("$argon2id$v=19$m=64,t=1,p=1", "pw", salt, "", 64, 1, 1, 32);
  // Removing 12 of the 43 hash characters leaves 31, which decode to 23 bytes and are accepted as
  // a length. Verification then recomputes a 23-byte output, and that does not equal the first 23
  // bytes of the 32-byte hash.
  EXPECT_FALSE(verify("pw", full.substr(0, full.size() - 12)));
}

TEST(VerifyPassword, ComparesThePasswordBytes) {
  const std::string salt = "saltsaltsaltsalt";
  auto empty = hash_password_phc("", bytes(salt), kOfflinePasswordSettings);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify("", *empty));
  // The empty password verifies, while a single space does not.
  EXPECT_FALSE(verify(" ", *empty));
  auto phc = hash_password_phc("Wachtwoord", bytes(salt), {Argon2Variant::argon2id, 19, 64, 1, 1, 32});
  ASSERT_TRUE(phc);
  EXPECT_TRUE(verify("Wachtwoord", *phc));
  // Each wrong password differs by letter case, by a trailing space, by a missing last byte, or by
  // a trailing NUL inside the view. So the whole byte length counts, not just the text up to a
  // NUL.
  const std::string_view wrongs[] = {"wachtwoord", "Wachtwoord ", "Wachtwoor", std::string_view("Wachtwoord\0", 11)};
  for (auto wrong : wrongs)
    EXPECT_FALSE(verify(wrong, *phc)) << wrong;
}

}  // namespace
}  // namespace velmora::platform
