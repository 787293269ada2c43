/*
 * Fetches one URL over HTTP or HTTPS with libcurl into memory. http_get checks and normalises the
 * address, configures a curl handle, and points the header, body and progress callbacks at a
 * Transfer that collects the response and the state of the response whose headers are arriving.
 * The callbacks enforce the body limit, the stall timeout and the minimum speed. When one of them
 * stops the transfer it records why in Transfer::failure, which takes precedence over curl's own
 * message. ArrivalWindow keeps the per-slice byte counts that the speed check sums.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "config/url_pattern.hpp"
#include "updater/manifest.hpp"

namespace velmora::updater {
namespace {

// These deleters let unique_ptr release curl handles, URL objects and header lists on every return
// path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = ArrivalWindow::Clock;

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Whole seconds print as seconds: 30000 gives "30 s", and 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

struct Transfer {
  HttpResponse response;
  // The response whose headers are arriving: its status, whether it names a Location,
  // whether its Content-Length exceeds the body limit, and whether its headers ended.
  long status = 0;
  bool location = false;
  bool announced_over_limit = false;
  bool headers_done = false;
  std::optional<std::uint64_t> content_length;
  std::uint64_t max_body = 0;
  const ChunkCallback* on_chunk = nullptr;
  std::chrono::milliseconds stall_timeout{};
  // Set at construction, so the stall clock runs from before the connection starts.
  Clock::time_point last_arrival = Clock::now();
  std::chrono::milliseconds slow_window{};
  std::uint64_t slow_least = 0;  // the fewest bytes the window must hold
  // Built with a zero window here; http_get replaces it once slow_window is known.
  ArrivalWindow arrivals{last_arrival, slow_window};
  // Why a callback stopped the transfer; empty when curl's own error applies.
  std::string failure;
};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // name is compared exactly as given, so callers pass it in lowercase.
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// A plain decimal number that fits in 64 bits, else nothing.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would carry past UINT64_MAX, so "18446744073709551616" yields nothing
    // instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// True for a plain decimal number above `limit`, however many digits it has.
bool decimal_above(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  bool above = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (!above) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // Once the value overflows it is certainly above any limit; the remaining characters are
      // still checked to be digits.
      if (v > (UINT64_MAX - d) / 10) {
        above = true;
      } else {
        v = v * 10 + d;
        above = v > limit;
      }
    }
  }
  return above;
}

// The body that follows these headers is ours to collect: not an interim answer, not
// a redirect that libcurl follows, not an answer that has no body.
bool body_is_collected(const Transfer& t) {
  if (t.status >= 100 && t.status < 200) return false;
  // libcurl follows a 3xx that has a Location, so only a 3xx without one has a body to collect
  // here.
  if (t.status >= 300 && t.status < 400 && t.location) return false;
  return t.status != 204 && t.status != 304;
}

// libcurl is C: an exception must not unwind through it. Each callback turns one into
// a failure that stops the transfer.
template <class F>
std::size_t guarded(Transfer* t, std::size_t stop, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    t->failure = "out of memory while receiving the response";
  } catch (const std::exception& e) {
    t->failure = std::string("the response could not be received: ") + e.what();
  } catch (...) {
    t->failure = "the response could not be received";
  }
  // stop is the value that the particular callback returns to make libcurl abort.
  return stop;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Returning anything other than n tells libcurl to abort the transfer.
  return guarded(t, 0, [&] {
    t->last_arrival = Clock::now();
    // Header bytes count as arrivals, so a slow stream of headers also resets the stall clock.
    t->arrivals.add(t->last_arrival, n);
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or 100 Continue) starts over.
      t->content_length.reset();
      t->announced_over_limit = t->location = t->headers_done = false;
      t->status = 0;
      t->response.reason.clear();
      auto sp1 = line.find(' ');
      // For "HTTP/1.1 404 Not Found" the code is "404" and the reason "Not Found". "HTTP/2 200"
      // has no second space, so its reason stays empty for standard_reason to fill.
      auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp1 != std::string_view::npos) {
        std::string_view code = line.substr(sp1 + 1, 3);
        if (code.size() == 3) t->status = static_cast<long>(plain_decimal(code).value_or(0));
      }
      if (sp2 != std::string_view::npos) t->response.reason = trim(line.substr(sp2 + 1));
    } else if (iequals_prefix(line, "content-length:")) {
      // 15 is the length of "content-length:".
      const std::string value = trim(line.substr(15));
      t->content_length = plain_decimal(value);
      // Computed apart from the parsed length because a value too large for 64 bits has no
      // content_length but is still over the limit.
      t->announced_over_limit = decimal_above(value, t->max_body);
    } else if (iequals_prefix(line, "location:")) {
      t->location = true;
    } else if (trim(line).empty() && !t->headers_done) {
      // The end of the headers: a body announced beyond the limit is refused before
      // any of it is received.
      t->headers_done = true;
      // headers_done limits this check to the first blank line of each response.
      if (t->announced_over_limit && body_is_collected(*t)) {
        t->failure = "the response announces a body longer than " + std::to_string(t->max_body) + " bytes";
        return std::size_t{0};
      }
    }
    return n;
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  return guarded(t, CURL_WRITEFUNC_ERROR, [&]() -> std::size_t {
    t->last_arrival = Clock::now();
    t->arrivals.add(t->last_arrival, n);
    auto& body = t->response.body;
    // Written as a subtraction so that body.size() plus n cannot overflow. body.size() never
    // exceeds max_body, so the subtraction cannot wrap.
    if (n > t->max_body - body.size()) {
      t->failure = "the response body is longer than " + std::to_string(t->max_body) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    // The header only hints at the size: a lying one must not decide the allocation.
    if (body.empty() && t->content_length) {
      // The reservation is capped by the body limit and kMaxBodyReserve, and it is taken only
      // before the first chunk.
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({*t->content_length, t->max_body, kMaxBodyReserve})));
    }
    body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    // When a callback is set, it gets each chunk's size and the announced total, if any.
    if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(n, t->content_length);
    return n;
  });
}

// Called about once a second while the transfer waits, and after each arrival.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // The stall check runs first, so a silent server is reported as stalled rather than slow.
  if (now - t->last_arrival >= t->stall_timeout) {
    // guarded protects the message building, which allocates; any nonzero return aborts the
    // transfer.
    return static_cast<int>(guarded(t, 1, [&]() -> std::size_t {
      t->failure = "nothing arrived from the server for " + duration_text(t->stall_timeout);
      return 1;
    }));
  }
  // below is false until a full window has passed since the start, so a slow start gets one
  // window's grace.
  if (t->arrivals.below(now, t->slow_least)) {
    return static_cast<int>(guarded(t, 1, [&]() -> std::size_t {
      t->failure = "fewer than " + std::to_string(t->slow_least) + " bytes arrived from the server in the last " +
                   duration_text(t->slow_window);
      return 1;
    }));
  }
  return 0;
}

const char* standard_reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

ArrivalWindow::ArrivalWindow(Clock::time_point start, Clock::duration window)
    : start_(start), window_(window), slice_(std::max(window / kSlices, Clock::duration(1))) {}

void ArrivalWindow::add(Clock::time_point now, std::uint64_t bytes) {
  advance(now);
  // Bytes go to the slot of the current slice, and slots wrap around the array.
  counts_[current_ % counts_.size()] += bytes;
}

bool ArrivalWindow::below(Clock::time_point now, std::uint64_t least) {
  if (now - start_ < window_) return false;
  advance(now);
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts_) sum += c;
  return sum < least;
}

void ArrivalWindow::advance(Clock::time_point now) {
  // The slice index counts whole slices since start, and a time before start clamps to slice 0.
  // For a 1 s slice with current_ 3, a call at 5.4 s clears slots 4 and 5 before counting.
  const auto slice = static_cast<std::uint64_t>(std::max<Clock::rep>(0, (now - start_) / slice_));
  if (slice <= current_) return;
  // A gap of a full array or more has outlived every slot, so all slots are cleared instead of
  // each skipped slice in turn.
  if (slice - current_ >= counts_.size()) {
    counts_.fill(0);
  } else {
    for (auto s = current_ + 1; s <= slice; ++s) counts_[s % counts_.size()] = 0;
  }
  current_ = slice;
}

platform::Result<HttpResponse> http_get(const std::string& url, const std::vector<std::string>& headers,
                                        const HttpOptions& options, std::uint64_t max_body,
                                        const ChunkCallback& on_chunk) {
  static std::once_flag init;
  // curl_global_init is not thread-safe, so it runs once per process.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Failures name the address as it would be requested once it has been read.
  std::string shown = url;
  auto refuse = [&](const std::string& why) {
    return platform::fail("error sending request for url (" + shown + "): " + why);
  };

  // The address as the check read it; libcurl gets it in the form that leaves it
  // nothing to guess, encode or convert.
  auto parsed = config::parse_url(url, domain_to_ascii);
  if (!parsed) return refuse("the address is not a URL: " + parsed.error().message);
  // The href without its fragment is what libcurl is given and what error messages show.
  shown = parsed->href_without_hash();
  if (parsed->protocol != "http" && parsed->protocol != "https")
    return refuse("the scheme \"" + parsed->protocol + "\" cannot be fetched");
  std::unique_ptr<CURLU, UrlFree> address(curl_url());
  if (!address) return platform::fail("cannot create an HTTP client");
  // PATH_AS_IS keeps libcurl from rewriting dot segments in the already parsed path.
  if (curl_url_set(address.get(), CURLUPART_URL, shown.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return refuse("the address cannot be fetched");

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return platform::fail("cannot create an HTTP client");
  std::unique_ptr<curl_slist, SlistFree> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return platform::fail("cannot build the request headers");
    (void)list.release();
    list.reset(next);
  }
  Transfer t;
  t.on_chunk = &on_chunk;
  // Capped at what the vector can hold, so the limit check never allows a size the vector cannot
  // reach.
  t.max_body = std::min<std::uint64_t>(max_body, t.response.body.max_size());
  t.stall_timeout = options.stall_timeout;
  t.slow_window = std::max(options.low_speed_time, std::chrono::milliseconds(1));
  // This is the fewest bytes per window: a limit of 100 bytes per second over 30000 ms gives 3000.
  // A negative limit becomes 0, and no sum is below 0.
  t.slow_least = static_cast<std::uint64_t>(std::max(0L, options.low_speed_limit)) *
                 static_cast<std::uint64_t>(t.slow_window.count()) / 1000;
  // Rebuilt now that slow_window is set, because the member initialiser ran with a zero window.
  t.arrivals = ArrivalWindow(t.last_arrival, t.slow_window);
  std::unique_ptr<curl_slist, SlistFree> resolve;
  for (const auto& entry : options.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (!next) return platform::fail("cannot build the request");
    (void)resolve.release();
    resolve.reset(next);
  }
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, address.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead only to HTTPS, and at most ten times.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when it runs off the
  // main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  // Progress callbacks run only with NOPROGRESS off, and they drive the stall and speed checks.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // A callback's reason comes first, then libcurl's detailed buffer, then its generic text for
    // the code.
    std::string text = !t.failure.empty() ? t.failure : error[0] ? error : curl_easy_strerror(rc);
    return refuse(text);
  }
  // The status is that of the final response after any redirects.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // HTTP/2 and later send no reason phrase, so a known code gets its standard one and any other
  // stays empty.
  if (t.response.reason.empty()) t.response.reason = standard_reason(t.response.status);
  return std::move(t.response);
}

}  // namespace velmora::updater
