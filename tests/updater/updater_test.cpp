/*
 * Tests the updater against a real local HTTPS service. openssl makes a throwaway CA and server
 * certificate, https_server.py serves a temporary www folder, and each test writes the files,
 * status files or scripted raw answers it needs before calling check, download_and_install or
 * http_get. Release files are signed with the minisign tool and a fixture key, and an installation
 * replaces a small program file whose content the tests compare afterwards. Hostile-server cases
 * run together through std::async so the silent ones wait out their stall times in parallel.
 * Settings validation, placeholder expansion and the ArrivalWindow rule are tested without the
 * server.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <future>
#include <thread>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"
#include "updater/updater.hpp"

// Declared for posix_spawnp, which passes this process's own environment to the server.
extern char** environ;

namespace velmora::updater {
namespace {

using test::quote;
using test::read_file;
using test::run;
namespace fs = std::filesystem;

// Base64 of raw text, the form in which the config's pubkey and the manifests' signatures are
// carried.
std::string b64(std::string_view text) {
  return platform::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A local HTTPS service on 127.0.0.1 with a throwaway CA, serving the files of a
// folder (tests/updater/https_server.py).
class UpdaterServiceTest : public ::testing::Test {
 protected:
  // Runs once per test suite. The heap-allocated TempDir lets TearDownTestSuite remove the folder
  // only after the server has stopped.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto d = dir_->path();
    fs::create_directory(d / "www");
    test::write_file(d / "ext.cnf", std::string_view("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:xn--bcher-kva.example\n"));
    ASSERT_TRUE(run("cd " + quote(d) +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                    " -out ca.pem -days 2 -subj /CN=velmora-test-ca"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                    " -out server.csr -subj /CN=127.0.0.1"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out server.pem -days 2 -extfile ext.cnf"));
    std::string script = VELMORA_TEST_SOURCE_DIR "/https_server.py";
    std::string root = (d / "www").string(), cert = (d / "server.pem").string(), key = (d / "server.key").string(),
                port_file = (d / "port").string();
    std::string python = "python3";
    char* argv[] = {python.data(), script.data(), root.data(), cert.data(), key.data(), port_file.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&server_pid_, "python3", nullptr, nullptr, argv, environ), 0);
    // The server writes its chosen port into port_file. This loop waits up to 1200 × 25 ms, 30 s,
    // for the file, whose content then becomes the origin's port.
    for (int i = 0; i < 1200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(port_file)) << "the test service did not start";
    origin_ = "https://127.0.0.1:" + read_file(port_file);
  }

  static void TearDownTestSuite() {
    // Stops the server and reaps it before the folder it serves is deleted.
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
    }
    delete dir_;
  }

  void SetUp() override {
    // Empties www before each test so served files, status files, raw scripts and requests.log
    // from one test never answer another.
    for (const auto& e : fs::directory_iterator(www())) fs::remove_all(e.path());
  }

  static fs::path www() { return dir_->path() / "www"; }
  static fs::path fixtures() { return fs::path(VELMORA_TEST_FIXTURES) / "update-key"; }

  static void serve(const std::string& name, std::string_view body, int status = 200) {
    fs::create_directories((www() / name).parent_path());
    test::write_file(www() / name, body);
    if (status != 200) test::write_file(www() / (name + ".status"), std::to_string(status));
  }

  // Settings that point at the local service and trust the test CA file. An empty endpoint means
  // latest.json at the origin. Every manifest's version is compared with current_version 0.1.10.
  UpdaterConfig config(std::string endpoint = "") const {
    UpdaterConfig c;
    c.endpoints = {endpoint.empty() ? origin_ + "/latest.json" : endpoint};
    c.pubkey = b64(read_file(fixtures() / "test.pub"));
    c.current_version = "0.1.10";
    c.product_name = "Velmora";
    c.target = "linux";
    c.arch = "x86_64";
    c.bundle_type = "unknown";
    c.http.ca_file = (dir_->path() / "ca.pem").string();
    return c;
  }

  // Records a test failure with the creation error's message when the settings are refused.
  static Updater make(UpdaterConfig c) {
    auto u = Updater::create(std::move(c));
    EXPECT_TRUE(u) << u.error().message;
    return std::move(*u);
  }

  // Signs a served file with the real minisign tool; returns the manifest's text.
  static std::string sign(const std::string& name, const fs::path& secret_key) {
    auto file = www() / name;
    EXPECT_TRUE(run("minisign -S -s " + quote(secret_key) + " -t 'velmora test' -x " + quote(file.string() + ".sig") +
                    " -m " + quote(file)));
    // The -x option wrote the signature next to the file. It is read back, base64-encoded as a
    // manifest carries it, and deleted so the server never lists it.
    std::string sig = read_file(file.string() + ".sig");
    fs::remove(file.string() + ".sig");
    return b64(sig);
  }

  // A manifest without a platforms map. The three fields are inserted unescaped, so callers pass
  // only text that needs no JSON escaping.
  static std::string flat_manifest(const std::string& version, const std::string& url, const std::string& sig) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + sig + R"("})";
  }

  // A scripted, misbehaving answer to GET /name: the steps of https_server.py.
  static void serve_raw(const std::string& name, const std::vector<std::string>& steps) {
    std::string json = "[";
    // Joins the steps with commas into one JSON array; json.size() > 1 means a step already
    // follows the opening bracket. An empty list gives [].
    for (const auto& step : steps) json += (json.size() > 1 ? "," : "") + step;
    test::write_file(www() / (name + ".raw"), json + "]");
  }
  // JSON-escapes the text so step payloads containing quotes, CR LF or control bytes survive in
  // the .raw file.
  static std::string text(std::string_view t) {
    std::string out;
    platform::json::write_string(out, t);
    return out;
  }
  static std::string send(std::string_view t) { return "[\"send\"," + text(t) + "]"; }
  // The default n = -1 sends the whole named file, as the successful cases use it. A count sends
  // that many bytes, as the mid-way cases do with size / 2.
  static std::string file(std::string_view name, long n = -1) {
    return "[\"file\"," + text(name) + "," + std::to_string(n) + "]";
  }
  // n = -1 repeats without end, as the endless-body cases use it.
  static std::string repeat(std::string_view t, long n) { return "[\"repeat\"," + text(t) + "," + std::to_string(n) + "]"; }
  static std::string sleep(double seconds) { return "[\"sleep\"," + std::to_string(seconds) + "]"; }
  static std::string trickle(std::string_view t, double seconds) {
    return "[\"trickle\"," + text(t) + "," + std::to_string(seconds) + "]";
  }
  static std::string hang() { return "[\"hang\"]"; }

  // Static so SetUpTestSuite and the static helpers share them; inline lets them be defined inside
  // the class.
  static inline test::TempDir* dir_ = nullptr;
  static inline pid_t server_pid_ = 0;
  static inline std::string origin_;
};

TEST_F(UpdaterServiceTest, CheckAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string outcome;  // "none", "update 0.1.11", or "error: <text start>"
  };
  std::string good = flat_manifest("v0.1.11", "https://example.invalid/x", "c2ln");
  // Each case serves one body with one status, and outcomes are matched by prefix only. 204 means
  // no update even with a body, 404 and 500 fail whatever the body, and the v-prefixed v0.1.11
  // counts as newer. 0.1.10+2 is also offered as newer than 0.1.10.
  const Case cases[] = {
      {"204", "ignored", 204, "none"},
      {"404", "", 404, "error: Could not fetch a valid release JSON from the remote"},
      {"500", good, 500, "error: Could not fetch a valid release JSON from the remote"},
      {"newer", good, 200, "update 0.1.11"},
      {"201 counts as success", good, 201, "update 0.1.11"},
      {"same version", flat_manifest("0.1.10", "https://example.invalid/x", "c2ln"), 200, "none"},
      {"build metadata", flat_manifest("0.1.10+2", "https://example.invalid/x", "c2ln"), 200, "update 0.1.10+2"},
      {"invalid manifest", R"({"version":"0.1.11","url":"https://example.invalid/x"})", 200,
       "error: release manifest has no \"signature\""},
      {"not JSON", "<html>", 200, "error: the release manifest is not JSON"},
      {"no entry for linux",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://e.invalid/x","signature":"s"}}})", 200,
       "error: the release manifest has no entry for linux-x86_64-unknown or linux-x86_64"},
  };
  for (const auto& c : cases) {
    // SetUp is called by hand to clear www between the cases of this one test.
    SetUp();
    serve("latest.json", c.body, c.status);
    auto r = make(config()).check();
    std::string outcome;
    if (!r) {
      outcome = "error: " + r.error().message;
    } else {
      outcome = *r ? "update " + (*r)->version : "none";
    }
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
  }
}

TEST_F(UpdaterServiceTest, RequestCarriesHeadersAndPlaceholders) {
  // The served path is what the expanded endpoint must request. Plain and percent-encoded braces
  // are both replaced, and the + in the version arrives as %2B.
  serve("linux/x86_64/unknown/0.1.10%2B3/latest.json", "", 204);
  auto c = config(origin_ + "/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}/latest.json");
  c.current_version = "0.1.10+3";
  auto r = make(c).check();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
  // requests.log is written by the test server, and the checks expect lower-case header names in
  // it. The user agent carries the current version 0.1.10.
  std::string log = read_file(www() / "requests.log");
  EXPECT_NE(log.find("GET /linux/x86_64/unknown/0.1.10%2B3/latest.json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("accept: application/json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("user-agent: velmora-updater/0.1.10\n"), std::string::npos) << log;
}

TEST_F(UpdaterServiceTest, TransportFailuresFailTheCheck) {
  // Nothing listens on port 1.
  auto r = make(config("https://127.0.0.1:1/latest.json")).check();
  ASSERT_FALSE(r);
  // A refused connection and an untrusted certificate both surface as a message that starts with
  // error sending request for url.
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url")) << r.error().message;

  // Without the test CA the service's certificate is not trusted.
  serve("latest.json", "", 204);
  auto c = config();
  c.http.ca_file.reset();
  r = make(c).check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url")) << r.error().message;
}

// A hostile or broken update endpoint: whatever it answers, the check ends with an
// answer or an error, within the stall time, holding no more than the manifest limit.
TEST_F(UpdaterServiceTest, HostileEndpointAnswersEndTheCheck) {
  const std::string manifest = flat_manifest("0.1.11", "https://example.invalid/x", "c2ln");
  const std::string length = "Content-Length: " + std::to_string(manifest.size()) + "\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // 65536 bytes is 10000 in hex, the size line each chunked repetition sends before its chunk.
  const std::string chunk(65536, 'x');
  std::vector<std::string> slow = {send(ok + length + "\r\n")};
  // Cuts the manifest into at most 8 pieces of size / 8 + 1 bytes, each followed by 0.25 s. The
  // whole takes about 2 s, yet no gap reaches the 1 s stall time.
  for (std::size_t i = 0; i < manifest.size(); i += manifest.size() / 8 + 1) {
    slow.push_back(send(manifest.substr(i, manifest.size() / 8 + 1)));
    slow.push_back(sleep(0.25));
  }
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string outcome;  // "update 0.1.11", or "error: " and the message's start
    std::string detail = "";  // a part of the error's message
  };
  const std::string transport = "error: error sending request for url (";
  const std::string over_limit = "the response announces a body longer than 1048576 bytes";
  // Exactly 1 << 20 = 1048576 bytes: the manifest padded with trailing spaces, which JSON allows,
  // up to the limit without passing it.
  const std::string padded = manifest + std::string((1u << 20) - manifest.size(), ' ');
  // A length above the limit fails as soon as the headers end, even when the body is short or
  // never comes. A body longer than announced is cut at the announced length, and a 204 ignores
  // its length. Redirects to m.json are followed, but a loop or a move to plain http fails. A
  // silent server is reported after the 1 s stall time.
  const Case cases[] = {
      {"huge_length_small_body_closed", {send(ok + "Content-Length: 549755813888\r\n\r\n" + manifest)}, transport,
       over_limit},
      {"huge_length_small_body_silent", {send(ok + "Content-Length: 549755813888\r\n\r\n" + manifest), hang()},
       transport, over_limit},
      {"length_one_over_the_limit", {send(ok + "Content-Length: 1048577\r\n\r\n" + manifest), hang()}, transport,
       over_limit},
      {"length_at_the_limit", {send(ok + "Content-Length: 1048576\r\n\r\n" + padded)}, "update 0.1.11"},
      {"no_content_with_a_huge_length",
       {send("HTTP/1.1 204 No Content\r\nContent-Length: 549755813888\r\n\r\n"), hang()}, "none"},
      {"body_longer_than_announced", {send(ok + length + "\r\n" + manifest + "trailing junk"), hang()},
       "update 0.1.11"},
      {"body_stops_mid_way_closed", {send(ok + length + "\r\n" + manifest.substr(0, 20))}, transport},
      {"body_stops_mid_way_silent", {send(ok + length + "\r\n" + manifest.substr(0, 20)), hang()}, transport, "nothing arrived from the server for 1 s"},
      {"never_answers", {hang()}, transport, "nothing arrived from the server for 1 s"},
      {"headers_never_end", {send(ok + length), hang()}, transport, "nothing arrived from the server for 1 s"},
      {"closes_without_an_answer", {}, transport},
      {"endless_body_without_a_length", {send(ok + "Connection: close\r\n\r\n"), repeat(chunk, -1)}, transport,
       "the response body is longer than 1048576 bytes"},
      {"endless_chunked_body",
       {send(ok + "Transfer-Encoding: chunked\r\n\r\n"), repeat("10000\r\n" + chunk + "\r\n", -1)}, transport,
       "the response body is longer than 1048576 bytes"},
      {"slow_but_steady", slow, "update 0.1.11"},
      {"length_beyond_64_bits", {send(ok + "Content-Length: 99999999999999999999999\r\n\r\n" + manifest), hang()},
       transport, over_limit},
      {"negative_length", {send(ok + "Content-Length: -1\r\n\r\n" + manifest)}, transport},
      // libcurl takes the last length: five bytes, not a manifest.
      {"two_lengths", {send(ok + length + "Content-Length: 5\r\n\r\n" + manifest)},
       "error: the release manifest is not JSON"},
      {"giant_header", {send(ok + "X-Big: " + std::string(400000, 'a') + "\r\n" + length + "\r\n" + manifest)},
       transport},
      {"status_999", {send("HTTP/1.1 999 Whatever\r\n" + length + "\r\n" + manifest)},
       "error: Could not fetch a valid release JSON from the remote"},
      {"not_http", {send("hello\r\n\r\n")}, transport},
      {"100_continue_first", {send("HTTP/1.1 100 Continue\r\n\r\n" + ok + length + "\r\n" + manifest)},
       "update 0.1.11"},
      {"redirect_loop", {send("HTTP/1.1 302 Found\r\nLocation: /redirect_loop\r\nContent-Length: 0\r\n\r\n")},
       transport},
      {"redirect_to_plain_http",
       {send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/m.json\r\nContent-Length: 0\r\n\r\n")},
       transport},
      {"redirect_with_a_body_of_its_own",
       {send("HTTP/1.1 302 Found\r\nLocation: /m.json\r\nContent-Length: 5\r\n\r\njunk!")}, "update 0.1.11"},
      {"redirect_with_a_huge_length",
       {send("HTTP/1.1 302 Found\r\nLocation: /m.json\r\nContent-Length: 549755813888\r\n\r\njunk")},
       "update 0.1.11"},
  };
  // m.json is the target of the redirect cases that succeed.
  serve("m.json", manifest);
  std::vector<std::future<std::string>> outcomes;
  // All at once: the silent ones each wait out the stall time.
  for (const auto& k : cases) {
    serve_raw(k.name, k.steps);
    auto c = config(origin_ + "/" + k.name);
    // One second keeps the silent cases short, and their expected messages name that time.
    c.http.stall_timeout = std::chrono::seconds(1);
    // The config is copied into each task, and make runs inside the task, so no Updater is shared
    // between threads.
    outcomes.push_back(std::async(std::launch::async, [c] {
      auto r = make(c).check();
      return !r ? "error: " + r.error().message : *r ? "update " + (*r)->version : std::string("none");
    }));
  }
  // Futures are read in case order, so outcomes[i] belongs to cases[i]. An empty detail always
  // matches, because find of an empty string returns 0.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    std::string outcome = outcomes[i].get();
    EXPECT_TRUE(outcome.starts_with(k.outcome)) << k.name << ": " << outcome;
    EXPECT_NE(outcome.find(k.detail), std::string::npos) << k.name << ": " << outcome;
  }
}

TEST_F(UpdaterServiceTest, ServerThatNeverCompletesTheHandshakeTimesOut) {
  // Connections queue in the backlog and are never accepted: no TLS answer comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reports.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto c = config("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json");
  // Only connect_timeout is shortened, and the test expects a timeout to end the stalled
  // handshake.
  c.http.connect_timeout = std::chrono::milliseconds(500);
  auto r = make(c).check();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url")) << r.error().message;
  EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;
}

TEST(UpdaterSettingsTest, RefusesBadSettings) {
  // Starting from minimal settings that are accepted, each single change must be refused: a plain
  // http endpoint, no endpoint at all, a two-part version, an unknown install mode.
  UpdaterConfig good;
  good.endpoints = {"https://h/latest.json"};
  good.current_version = "0.1.10";
  EXPECT_TRUE(Updater::create(good));
  auto c = good;
  c.endpoints = {"http://h/latest.json"};
  EXPECT_FALSE(Updater::create(c));
  c = good;
  c.endpoints = {};
  EXPECT_FALSE(Updater::create(c));
  c = good;
  c.current_version = "0.1";
  EXPECT_FALSE(Updater::create(c));
  c = good;
  c.install_mode = "loud";
  EXPECT_FALSE(Updater::create(c));
}

TEST(PlaceholderTest, EncodedFormsFirstThenPlain) {
  // The + and the control byte 0x01 in the version are percent-encoded, while target, arch and
  // bundle_type go in as given.
  EXPECT_EQ(replace_placeholders("https://h/{{target}}-{{arch}}/{{bundle_type}}?v={{current_version}}", "1.0.0+b\x01",
                                 "windows", "x86_64", "nsis"),
            "https://h/windows-x86_64/nsis?v=1.0.0%2Bb%01");
  // Percent-encoded braces are replaced as well, and unused values are simply not inserted.
  EXPECT_EQ(replace_placeholders("https://h/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D", "0.1.10", "linux",
                                 "x86_64", "deb"),
            "https://h/linux/0.1.10");
  EXPECT_EQ(replace_placeholders("https://h/latest.json", "0.1.10", "linux", "x86_64", "deb"),
            "https://h/latest.json");
}

class UpdaterInstallTest : public UpdaterServiceTest {
 protected:
  // Each test starts with a program file holding old program in the folder bin. The probe built
  // from report_args.cpp is served as the release file.
  void SetUp() override {
    UpdaterServiceTest::SetUp();
    program_ = dir_->path() / "bin" / "velmora";
    fs::create_directories(program_.parent_path());
    test::write_file(program_, std::string_view("old program"));
    fs::copy_file(VELMORA_PROBE_PROGRAM, www() / "velmora-0.1.11", fs::copy_options::overwrite_existing);
  }

  // Downloads path from the local service and installs it over program_ under the given signature.
  // It sums the byte counts the chunk callback reports and keeps the last total and whether
  // finished ran.
  platform::Result<void> install(const std::string& signature, const std::string& path = "velmora-0.1.11") {
    auto c = config();
    c.program_path = program_.string();
    auto updater = make(c);
    Update u{"0.1.11", "0.1.10", origin_ + "/" + path, signature, {}, {}, "Velmora"};
    chunks_ = 0;
    finished_ = false;
    return updater.download_and_install(
        u, [&](std::size_t n, std::optional<std::uint64_t> total) {
          chunks_ += n;
          total_ = total;
        },
        [&] { finished_ = true; });
  }

  fs::path program_;
  std::size_t chunks_ = 0;
  std::optional<std::uint64_t> total_;
  bool finished_ = false;
};

TEST_F(UpdaterInstallTest, SignedProgramReplacesTheRunningOneAndRestartRunsIt) {
  std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  auto r = install(sig);
  ASSERT_TRUE(r) << r.error().message;
  auto size = fs::file_size(www() / "velmora-0.1.11");
  EXPECT_EQ(read_file(program_), read_file(www() / "velmora-0.1.11"));
  // The chunk callback's counts add up to the file's size, and the total it was given equals that
  // size.
  EXPECT_EQ(chunks_, size);
  EXPECT_EQ(total_, size);
  EXPECT_TRUE(finished_);
  std::string log = read_file(www() / "requests.log");
  EXPECT_NE(log.find("accept: application/octet-stream\n"), std::string::npos) << log;

  // The restart: exec of the new file with the same arguments, here in a child.
  auto report = dir_->path() / "report.txt";
  // exec replaces the process image, so it runs in a forked child. _exit(127) runs only if
  // exec_program returned, and the parent then sees a non-zero status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("VELMORA_PROBE_REPORT", report.c_str(), 1);
    (void)platform::exec_program(program_.string(), {"--one", "two words", ""});
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The probe writes its banner and then one argument per line, so the empty third argument shows
  // as an empty last line.
  EXPECT_EQ(read_file(report), "velmora update probe ran\n--one\ntwo words\n\n");
}

TEST_F(UpdaterInstallTest, FailuresLeaveTheProgramUnchanged) {
  test::TempDir keys;
  // A fresh key pair made with -W, without a password, gives a valid signature from a key the
  // config does not trust.
  ASSERT_TRUE(run("minisign -G -W -p " + quote(keys / "o.pub") + " -s " + quote(keys / "o.key")));
  std::string good = sign("velmora-0.1.11", fixtures() / "test.key");
  std::string other = sign("velmora-0.1.11", keys / "o.key");
  serve("missing", "", 404);
  serve("text.bin", "not a program");
  std::string text_sig = sign("text.bin", fixtures() / "test.key");

  struct Case {
    const char* name;
    std::string signature;
    std::string path;
    std::string message;
  };
  // A signature from another key, a 404, a signed file that is not a program, and a valid
  // signature of a different file each fail with their own exact message.
  const Case cases[] = {
      {"another key", other, "velmora-0.1.11", "the signature was made with another key"},
      {"not found", good, "missing", "Download request failed with status: 404 Not Found"},
      {"not a program", text_sig, "text.bin", "the download has an unrecognised format"},
      {"signature of another file", text_sig, "velmora-0.1.11", "signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = install(c.signature, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(read_file(program_), "old program") << c.name;
    // Exactly one entry left in bin shows that no partial or temporary file stays beside the
    // program.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1) << c.name;
  }

  auto c = config();
  // An empty pubkey is accepted at creation but refuses the installation before anything is
  // replaced.
  c.pubkey = "";
  c.program_path = program_.string();
  Update u{"0.1.11", "0.1.10", origin_ + "/velmora-0.1.11", good, {}, {}, "Velmora"};
  auto r = make(c).download_and_install(u, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no update public key is configured");
  EXPECT_EQ(read_file(program_), "old program");
}

// A hostile or broken download server: the installation fails and nothing changes,
// or, when the announced body arrives whole, it is that body that is installed.
TEST_F(UpdaterInstallTest, HostileDownloadAnswersFailTheInstallation) {
  const std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  const auto size = static_cast<long>(fs::file_size(www() / "velmora-0.1.11"));
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The {size:...} form in the step text announces the served file's exact size.
  const std::string length = "Content-Length: {size:velmora-0.1.11}\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string message;  // the error's start; empty when the installation succeeds
    std::string detail = "";  // a part of the error's message
  };
  const std::string transport = "error sending request for url (";
  // The download limit sits 100000 bytes above the real file's size, so the real file fits and
  // limit + 1 is just over it.
  const auto limit = static_cast<std::uint64_t>(size) + 100000;
  const std::string over_limit = "the response announces a body longer than " + std::to_string(limit) + " bytes";
  // announced_less_than_sent installs only the first 1000 bytes, which fail signature
  // verification. whole_body_then_junk ignores the bytes after the announced length and succeeds.
  const Case cases[] = {
      {"huge_length_closed", {send(ok + "Content-Length: 549755813888\r\n\r\n"), file("velmora-0.1.11")}, transport,
       over_limit},
      {"huge_length_silent", {send(ok + "Content-Length: 549755813888\r\n\r\n"), file("velmora-0.1.11"), hang()},
       transport, over_limit},
      {"length_one_over_the_limit",
       {send(ok + "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n"), file("velmora-0.1.11"), hang()},
       transport, over_limit},
      {"announced_less_than_sent", {send(ok + "Content-Length: 1000\r\n\r\n"), file("velmora-0.1.11")},
       "signature verification failed"},
      {"whole_body_then_junk", {send(ok + length), file("velmora-0.1.11"), send("junk after the body")}, ""},
      {"stops_mid_way_closed", {send(ok + length), file("velmora-0.1.11", size / 2)}, transport},
      {"stops_mid_way_silent", {send(ok + length), file("velmora-0.1.11", size / 2), hang()}, transport},
      {"never_answers", {hang()}, transport},
      {"endless_body", {send(ok + "Connection: close\r\n\r\n"), file("velmora-0.1.11"), repeat(std::string(65536, 'x'), -1)},
       transport},
  };
  // All at once, each with a program file of its own in a folder of its own.
  std::vector<std::future<platform::Result<void>>> results;
  for (const auto& k : cases) {
    auto program = dir_->path() / k.name / "velmora";
    fs::create_directories(program.parent_path());
    test::write_file(program, std::string_view("old program"));
    serve_raw(k.name, k.steps);
    auto c = config();
    c.program_path = program.string();
    c.http.stall_timeout = std::chrono::seconds(1);
    c.max_download_bytes = limit;
    Update u{"0.1.11", "0.1.10", origin_ + "/" + k.name, sig, {}, {}, "Velmora"};
    // Each task copies c and u and makes its own Updater.
    results.push_back(std::async(std::launch::async, [c, u] { return make(c).download_and_install(u, {}, {}); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    auto program = dir_->path() / k.name / "velmora";
    auto r = results[i].get();
    // An empty message marks the success case, where the program must then equal the served file.
    if (k.message.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().message;
      EXPECT_EQ(read_file(program), read_file(www() / "velmora-0.1.11")) << k.name;
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().message.starts_with(k.message)) << k.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(k.detail), std::string::npos) << k.name << ": " << r.error().message;
    EXPECT_EQ(read_file(program), "old program") << k.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), {}), 1) << k.name;
  }
}

// A body announced beyond the limit fails the step when the headers end: the server
// here would send the body slowly and then fall silent, far longer than the step takes.
TEST_F(UpdaterInstallTest, AnnouncedLengthBeyondTheLimitFailsAtTheHeaders) {
  const std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  const std::string manifest = flat_manifest("0.1.11", origin_ + "/download", sig);
  const std::string announce = "HTTP/1.1 200 OK\r\nContent-Length: 1000001\r\n\r\n";
  // Both answers announce 1000001 bytes, one over each limit, then trickle over 0.5 s and hang.
  // With a 30 s stall time, failing within 10 s shows that the length alone ended each step.
  serve_raw("latest.json", {send(announce), trickle(manifest, 0.5), hang()});
  serve_raw("download", {send(announce), trickle("\x7f" "ELF", 0.5), hang()});
  auto c = config();
  c.program_path = program_.string();
  c.max_manifest_bytes = 1000000;
  c.max_download_bytes = 1000000;
  c.http.stall_timeout = std::chrono::seconds(30);
  auto updater = make(c);

  const auto start = std::chrono::steady_clock::now();
  auto checked = updater.check();
  ASSERT_FALSE(checked);
  const std::string over_limit = "the response announces a body longer than 1000000 bytes";
  EXPECT_NE(checked.error().message.find(over_limit), std::string::npos) << checked.error().message;
  const Update update{"0.1.11", "0.1.10", origin_ + "/download", sig, {}, {}, "Velmora"};
  auto installed = updater.download_and_install(update, {}, {});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message.find(over_limit), std::string::npos) << installed.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(read_file(program_), "old program");
}

// A body that trickles in below the low-speed limit is abandoned although something
// arrives well within the stall time; one above the limit, as slow, still completes.
TEST_F(UpdaterInstallTest, TrickleBelowTheLowSpeedLimitIsAbandoned) {
  const std::string manifest = flat_manifest("0.1.11", origin_ + "/download", "c2ln");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n\r\n";
  // The required amount is low_speed_limit × low_speed_time: 1024 × 2 = 2048 bytes in any 2 s, as
  // too_slow says. With a limit of 2 only 4 bytes are needed, so the same trickle completes.
  serve_raw("latest.json", {send(head), trickle(manifest, 0.08)});
  serve_raw("download", {send("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n"), trickle(std::string(200, 'x'), 0.04)});
  auto settings = [&](long bytes_per_second) {
    auto c = config();
    c.program_path = program_.string();
    c.http.stall_timeout = std::chrono::seconds(1);
    c.http.low_speed_limit = bytes_per_second;
    c.http.low_speed_time = std::chrono::seconds(2);
    return c;
  };
  auto check = [&](long bytes_per_second) {
    return std::async(std::launch::async, [c = settings(bytes_per_second)] {
      auto r = make(c).check();
      return !r ? "error: " + r.error().message : *r ? "update " + (*r)->version : std::string("none");
    });
  };
  auto slow = check(1024);
  auto fast_enough = check(2);
  // The download uses the 1024-byte limit too, and must fail with the same message and leave the
  // program unchanged.
  auto download = std::async(std::launch::async, [c = settings(1024), this] {
    return make(c).download_and_install(Update{"0.1.11", "0.1.10", origin_ + "/download", "c2ln", {}, {}, "Velmora"},
                                        {}, {});
  });
  const std::string too_slow = "fewer than 2048 bytes arrived from the server in the last 2 s";
  const std::string slow_outcome = slow.get();
  EXPECT_TRUE(slow_outcome.starts_with("error: error sending request for url (")) << slow_outcome;
  EXPECT_NE(slow_outcome.find(too_slow), std::string::npos) << slow_outcome;
  EXPECT_EQ(fast_enough.get(), "update 0.1.11");
  auto installed = download.get();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message.find(too_slow), std::string::npos) << installed.error().message;
  EXPECT_EQ(read_file(program_), "old program");
}

// The manifest may name any absolute URL; the download fetches only http and https,
// as the URL Standard reads the address. Any other scheme fails the installation before
// a request, which the flow reports with the failure notice.
TEST_F(UpdaterInstallTest, DownloadFetchesOnlyHttpAndHttpsAddresses) {
  const std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  const std::string local_copy = "file://" + (www() / "velmora-0.1.11").string();
  // The check accepts a file URL for linux-x86_64 and ignores the other platform's entry. Only the
  // download refuses the file URL.
  serve("latest.json", R"({"version":"0.1.11","platforms":{"linux-x86_64":{"url":)" + text(local_copy) +
                           R"(,"signature":")" + sig +
                           R"("},"darwin-aarch64":{"url":"itms-apps://apps.example/app/id1","signature":"s"}}})");
  auto c = config();
  c.program_path = program_.string();
  auto checked = make(c).check();
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(*checked);
  EXPECT_EQ((*checked)->download_url, local_copy);

  struct Case {
    std::string url;
    std::string message;  // a part of the error's message
  };
  // Port 99999 is out of range and a bare relative name has no scheme, so both fail URL parsing
  // before any scheme check.
  const Case cases[] = {
      {local_copy, "the scheme \"file\" cannot be fetched"},
      {"itms-apps://apps.example/app/id1", "the scheme \"itms-apps\" cannot be fetched"},
      {"ftp://127.0.0.1:1/velmora-0.1.11", "the scheme \"ftp\" cannot be fetched"},
      {"mailto:releases@127.0.0.1", "the scheme \"mailto\" cannot be fetched"},
      {"https://127.0.0.1:99999/velmora-0.1.11", "the address is not a URL"},
      {"velmora-0.1.11", "the address is not a URL"},
  };
  // requests.log is removed first, so its absence afterwards shows that no request reached the
  // server.
  for (const auto& k : cases) {
    fs::remove(www() / "requests.log");
    Update u = **checked;
    u.download_url = k.url;
    auto r = make(c).download_and_install(u, {}, {});
    ASSERT_FALSE(r) << k.url;
    EXPECT_TRUE(r.error().message.starts_with("error sending request for url (")) << r.error().message;
    EXPECT_NE(r.error().message.find(k.message), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(program_), "old program") << k.url;
    EXPECT_FALSE(fs::exists(www() / "requests.log")) << k.url;
  }
}

// Addresses that the URL Standard accepts in forms libcurl would refuse or read
// otherwise: the check accepts them, and the download asks for the same resource, its
// path percent-encoded and dot segments resolved, without the fragment.
TEST_F(UpdaterInstallTest, DownloadRequestsTheAddressAsTheStandardSerialisesIt) {
  const std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  // The file name holds the percent-encoded forms literally, so the request for the encoded path
  // finds it.
  fs::create_directories(www() / "dl%20dir");
  fs::copy_file(www() / "velmora-0.1.11", www() / "dl%20dir" / "velmora%20%22new%22%00",
                fs::copy_options::overwrite_existing);
  const std::string host = origin_.substr(8);
  struct Case {
    std::string url;
    std::string request;  // the request line the server sees
  };
  // Leading and trailing blanks are stripped, backslashes read as slashes, and the scheme is
  // case-insensitive and may lack its slashes. The . and x/.. segments vanish, spaces and quotes
  // are percent-encoded, an existing %00 stays, and the fragment is dropped; in the query a single
  // quote becomes %27.
  const Case cases[] = {
      {" \t" + origin_ + "/dl dir/velmora \"new\"%00#latest ", "GET /dl%20dir/velmora%20%22new%22%00\n"},
      {"https:\\\\" + host + "\\dl dir\\.\\x\\..\\velmora \"new\"%00", "GET /dl%20dir/velmora%20%22new%22%00\n"},
      {"HTTPS:" + host + "/dl%20dir/%2e/velmora%20%22new\"%00", "GET /dl%20dir/velmora%20%22new%22%00\n"},
      {origin_ + "/velmora-0.1.11?a b='c'#d e", "GET /velmora-0.1.11?a%20b=%27c%27\n"},
  };
  for (const auto& k : cases) {
    // Rewritten per case because the previous case installed over it.
    test::write_file(program_, std::string_view("old program"));
    fs::remove(www() / "requests.log");
    serve("latest.json", R"({"version":"0.1.11","url":)" + text(k.url) + R"(,"signature":")" + sig + R"("})");
    auto c = config();
    c.program_path = program_.string();
    auto updater = make(c);
    auto checked = updater.check();
    ASSERT_TRUE(checked) << k.url << ": " << checked.error().message;
    ASSERT_TRUE(*checked) << k.url;
    auto installed = updater.download_and_install(**checked, {}, {});
    ASSERT_TRUE(installed) << k.url << ": " << installed.error().message;
    EXPECT_EQ(read_file(program_), read_file(www() / "velmora-0.1.11")) << k.url;
    const std::string log = read_file(www() / "requests.log");
    EXPECT_NE(log.find(k.request), std::string::npos) << k.url << "\n" << log;
  }
}

// An international host name reaches libcurl converted as the check converts it, so
// the download does not depend on the process's locale (here the C locale, in which
// libcurl cannot convert one itself).
TEST_F(UpdaterInstallTest, InternationalHostIsRequestedInItsAsciiForm) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const std::string sig = sign("velmora-0.1.11", fixtures() / "test.key");
  const std::string port = origin_.substr(origin_.rfind(':') + 1);
  auto c = config();
  c.program_path = program_.string();
  // resolve maps the ASCII host and port to loopback, so no name lookup happens, and the server
  // certificate names this host.
  c.http.resolve = {"xn--bcher-kva.example:" + port + ":127.0.0.1"};
  // The host is given as UTF-8 bytes, and the request's host header must carry its xn-- form.
  Update u{"0.1.11", "0.1.10", "https://B\xC3\xBC" "cher.example:" + port + "/velmora-0.1.11", sig, {}, {}, "Velmora"};
  auto installed = make(c).download_and_install(u, {}, {});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(program_), read_file(www() / "velmora-0.1.11"));
  const std::string log = read_file(www() / "requests.log");
  EXPECT_NE(log.find("host: xn--bcher-kva.example:" + port + "\n"), std::string::npos) << log;
}

// The slow-transfer rule over a made-up clock, with the shipped settings (60 KiB in any
// 60 s), looked at every 100 ms as the transfer's progress calls do.
TEST(ArrivalWindowTest, CountsWhatArrivedInTheLastWindow) {
  using namespace std::chrono_literals;
  // A zero time point starts the made-up clock; no real time passes.
  const ArrivalWindow::Clock::time_point t0{};
  constexpr std::uint64_t kLeast = 60 * 1024;
  struct Case {
    const char* name;
    std::uint64_t bytes;  // arriving at 0, every `every`, while `until`
    std::chrono::milliseconds every, until;
    std::optional<std::chrono::milliseconds> cut_from, cut_by;  // none: never cut
  };
  // Bursts bring only 6 KiB per 60 s, below 60 KiB, so the first possible cut at 60 s comes. One
  // MiB at 0 leaves the window between 60 and 61 s. Then 1024 bytes per second gives 60 × 1024 =
  // 61440, the least itself, and is never cut. Then 100 bytes every 100 ms gives 60000 per 60 s,
  // under 61440.
  const Case cases[] = {
      // 6 KiB every 50 s: a short average stays above 1 KiB/s after each burst.
      {"bursts", 6 * 1024, 50s, 300s, 60s, 60s},
      // Everything at once, then nothing: cut once the burst has left the window.
      {"one big burst", 1 << 20, 1000s, 1000s, 60s, 61s},
      {"steady at the limit", 1024, 1s, 300s, {}, {}},
      {"steady below the limit", 1000 / 10, 100ms, 300s, 60s, 60s},
      {"nothing at all", 0, 1000s, 1000s, 60s, 60s},
  };
  for (const auto& c : cases) {
    ArrivalWindow window(t0, 60s);
    std::optional<std::chrono::milliseconds> cut;
    // Looks every 100 ms up to 300 s and stops at the first cut. Bytes are added at each multiple
    // of every up to until.
    for (auto t = 0ms; t <= 300s && !cut; t += 100ms) {
      if (t <= c.until && t % c.every == 0ms) window.add(t0 + t, c.bytes);
      if (window.below(t0 + t, kLeast)) cut = t;
    }
    if (!c.cut_from) {
      EXPECT_FALSE(cut) << c.name << " cut at " << cut->count() << " ms";
      continue;
    }
    ASSERT_TRUE(cut) << c.name;
    EXPECT_GE(*cut, *c.cut_from) << c.name;
    EXPECT_LE(*cut, *c.cut_by) << c.name;
  }
}

// The slow-transfer rule looks at what arrived in the last window, however it is
// spaced: bursts that keep a short-term average up but bring fewer bytes than the
// window asks for are cut; a steady transfer above the limit, longer than the window,
// finishes. (Window 6 s and 1000 bytes a second here: 6000 bytes in any 6 s.)
TEST_F(UpdaterServiceTest, SlowTransferRuleCountsTheLastWindow) {
  const std::string burst(5800, 'b');
  // Four bursts of 5800 bytes, 4 s apart, 23200 in all. Once the first burst leaves the 6 s
  // window, just after 6 s, the window holds only the second, 5800 bytes, under 6000, so the cut
  // comes before the third.
  std::vector<std::string> bursty = {send("HTTP/1.1 200 OK\r\nContent-Length: 23200\r\n\r\n")};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) bursty.push_back(sleep(4));
    bursty.push_back(send(burst));
  }
  serve_raw("bursty", bursty);
  // 150 bytes every 0.1 s is about 1500 a second, 9000 per 6 s, above 6000. The 80 pieces make
  // 12000 bytes over about 8 s, longer than one window.
  std::vector<std::string> steady = {send("HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n")};
  for (int i = 0; i < 80; ++i) {
    steady.push_back(send(std::string(150, 's')));
    steady.push_back(sleep(0.1));
  }
  serve_raw("steady", steady);

  HttpOptions options;
  options.ca_file = (dir_->path() / "ca.pem").string();
  options.low_speed_limit = 1000;
  options.low_speed_time = std::chrono::seconds(6);
  auto fetch = [&](const std::string& name) {
    return std::async(std::launch::async, [name, options] {
      const auto start = std::chrono::steady_clock::now();
      // http_get is called without an Updater; the last argument is the body limit, 1 MiB here.
      auto r = http_get(origin_ + "/" + name, {}, options, 1 << 20);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    });
  };
  auto bursty_result = fetch("bursty");
  auto steady_result = fetch("steady");

  auto [cut, cut_after] = bursty_result.get();
  ASSERT_FALSE(cut) << "the bursty transfer finished";
  EXPECT_NE(cut.error().message.find("fewer than 6000 bytes arrived from the server in the last 6 s"),
            std::string::npos)
      << cut.error().message;
  EXPECT_GE(cut_after, std::chrono::seconds(6));
  EXPECT_LT(cut_after, std::chrono::seconds(10));

  auto [finished, took] = steady_result.get();
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->body.size(), 12000u);
  // Taking more than 6 s shows the steady transfer outlived a whole window without being cut.
  EXPECT_GT(took, std::chrono::seconds(6));
}

// The transfer itself: the body is exactly what arrived, a callback's exception ends
// the transfer with an error, and the body limit holds.
TEST_F(UpdaterServiceTest, TransferKeepsToWhatArrives) {
  serve("small", "0123456789");
  HttpOptions options;
  options.ca_file = (dir_->path() / "ca.pem").string();
  // A limit equal to the 10-byte body succeeds, while a limit of 9 fails on the announced length.
  auto r = http_get(origin_ + "/small", {}, options, 10);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "0123456789");

  r = http_get(origin_ + "/small", {}, options, 9);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("the response announces a body longer than 9 bytes"), std::string::npos)
      << r.error().message;

  // A throwing progress callback ends the transfer with an error instead of escaping. bad_alloc is
  // reported as out of memory, and other exceptions keep their own text.
  for (bool bad_alloc : {false, true}) {
    r = http_get(origin_ + "/small", {}, options, 100, [&](std::size_t, std::optional<std::uint64_t>) {
      if (bad_alloc) throw std::bad_alloc();
      throw std::runtime_error("progress failed");
    });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(bad_alloc ? "out of memory" : "progress failed"), std::string::npos)
        << r.error().message;
  }
}

}  // namespace
}  // namespace velmora::updater
