#include "ks/net/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks/core/ks.h"
#include "ks/diag/panic.h"

namespace ks::net {

namespace {

// curl_global_init is not thread-safe; every transport goes through here first.
CURLcode global_init() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// A header line we would send must not be able to smuggle another header or end the head.
bool header_ok(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// scheme, host and port of a URL, lower case, the port filled in from the scheme.
struct NetOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const NetOrigin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::string lowered_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `url` read on its own, or, with a `base`, as a reference relative to it (a redirect's
// Location). Nothing when either does not parse.
std::optional<NetOrigin> origin_of_url(const std::string& url, const char* base = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<NetOrigin> out;
  const bool parsed =
      (!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (parsed) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = NetOrigin{lowered_ascii(scheme), lowered_ascii(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Enough for every worker of the bounded document stages at once, and the odd call beside them.
constexpr long kKeptConnections = 64;

struct Exchange {
  CURL* easy = nullptr;
  const RequestBody* body = nullptr;
  std::size_t chunk = 0;
  std::size_t offset = 0;  // within the current chunk
  base::Bytes reply;
  std::uint64_t max_reply = kDefaultReplyLimit;
  bool head_done = false;   // a final response head has arrived
  std::optional<std::chrono::steady_clock::time_point> head_at;
  bool redirecting = false;  // the head being read names a Location to follow
  const std::atomic<bool>* cancel = nullptr;
  std::optional<NetOrigin> origin;  // of the request's URL; redirects must keep it
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds deadline{0};
  std::uint64_t deadline_rate = 1;
  // Why one of our callbacks stopped the exchange; the library's own text says less.
  std::optional<std::string> failure;
  bool failure_unwritten = false;  // there was not even memory to say why
  bool failed_after_head = false;  // the failure is one of the reply's body
};

// Records why a callback stops the exchange. Never throws: callbacks run under C code.
template <class Make>
void stop_with(Exchange* x, Make make) noexcept {
  try {
    x->failure = make();
  } catch (...) {
    x->failure_unwritten = true;
  }
}

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t room = size * count;
  std::size_t written = 0;
  const auto& chunks = x->body->chunks();
  while (written < room && x->chunk < chunks.size()) {
    const auto c = chunks[x->chunk];
    const std::size_t n = std::min(room - written, c.size() - x->offset);
    std::memcpy(out + written, c.data() + x->offset, n);
    written += n;
    x->offset += n;
    if (x->offset == c.size()) {
      ++x->chunk;
      x->offset = 0;
    }
  }
  return written;
}

// The callbacks below are called from C: nothing may be thrown out of them. A failure sets
// `failure` and returns what makes libcurl end the exchange.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (n > x->max_reply || x->reply.size() > x->max_reply - n) {
    stop_with(x, [&] {
      return "the reply is longer than the " + std::to_string(x->max_reply) +
             " bytes this request may receive";
    });
    x->failed_after_head = true;
    return 0;
  }
  try {
    x->reply.insert(x->reply.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (...) {
    x->failure_unwritten = true;
    x->failed_after_head = true;
    return 0;
  }
  return n;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// A redirect may only lead back to the origin the request was made for.
bool redirect_refused(Exchange* x, std::string_view line) {
  std::string_view value = line.substr(std::string_view("location:").size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  const char* current = nullptr;
  curl_easy_getinfo(x->easy, CURLINFO_EFFECTIVE_URL, &current);
  const auto target = origin_of_url(std::string(value), current);
  if (target && x->origin && *target == *x->origin) return false;
  stop_with(x, [&] {
    return target ? "refused a redirect to another origin (" + target->text() + ")"
                  : std::string("refused a redirect to an unreadable location");
  });
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  try {
    if (starts_with_nocase(line, "HTTP/")) {
      x->head_done = false;
      x->redirecting = false;
    } else if (starts_with_nocase(line, "location:")) {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 300 && code < 400) {
        x->redirecting = true;
        if (redirect_refused(x, line)) return 0;
      }
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !x->redirecting) {
        x->head_done = true;
        x->head_at = std::chrono::steady_clock::now();
      }
    }
  } catch (...) {
    x->failure_unwritten = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(user);
  if (x->cancel && x->cancel->load(std::memory_order_relaxed)) return 1;
  const auto moved = static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)) +
                     static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
  const auto allowed = x->deadline + std::chrono::seconds(moved / x->deadline_rate);
  if (std::chrono::steady_clock::now() - x->started > allowed) {
    stop_with(x, [&] {
      return "no complete reply within the " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(allowed).count()) +
             " s allowed for this request";
    });
    x->failed_after_head = x->head_done;
    return 1;
  }
  return 0;
}

std::string_view method_text(api::HttpMethod m) {
  switch (m) {
    case api::HttpMethod::Get: return "GET";
    case api::HttpMethod::Post: return "POST";
    case api::HttpMethod::Put: return "PUT";
    case api::HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlSettings settings) : settings_(settings) {
    share_ = curl_share_init();
    if (!share_) runtime::fatal("Client::new() failed: libcurl could not create its share");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlTransport() override {
    // Each handle names the share: they go first.
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_share_cleanup(share_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  std::expected<HttpReply, TransportError> send(HttpRequest request) const override {
    for (const auto& h : request.headers) {
      if (!header_ok(h)) {
        return std::unexpected(TransportError{TransportError::Stage::Send,
                                              "invalid header: " + h.name, 0});
      }
    }
    CURL* easy = acquire_easy();
    if (!easy) {
      return std::unexpected(
          TransportError{TransportError::Stage::Send, "could not create a transfer", 0});
    }
    Exchange x;
    x.easy = easy;
    x.body = &request.body;
    x.cancel = current_cancel_flag();
    x.max_reply = request.max_reply_bytes;
    x.origin = origin_of_url(request.url);
    x.deadline = settings_.deadline;
    x.deadline_rate = std::max<std::uint64_t>(settings_.deadline_bytes_per_second, 1);

    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
      headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    }
    // curl's own defaults ("Accept: */*", and for a body a content type and "Expect"): an empty
    // value removes each, so the server is told nothing we did not choose.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    std::array<char, CURL_ERROR_SIZE> errbuf{};
    const std::string method(method_text(request.method));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // The shared cache closes its oldest connection once it holds more than this; at libcurl's
    // default of 5 the document workers of a sync ended up opening one connection per request.
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kKeptConnections);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Same origin only (on_header), so never from https to http either.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     x.origin && x.origin->scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_bytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(settings_.low_speed_time.count()));
    // Every method carries the envelope as its body, GET and DELETE included.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.body.streamed()) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &x);
    } else {
      // Not copied: the body outlives the transfer.
      static const char kEmpty[1] = {0};
      const auto bytes = request.body.bytes();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       bytes.empty() ? kEmpty : reinterpret_cast<const char*>(bytes.data()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    // An announced length above the limit is refused before any of the body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(
                         x.max_reply, static_cast<std::uint64_t>(INT64_MAX))));
    x.started = std::chrono::steady_clock::now();

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    release_easy(easy);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
      const bool abandoned = code == CURLE_ABORTED_BY_CALLBACK && x.cancel &&
                             x.cancel->load(std::memory_order_relaxed);
      bool after_head = x.head_done;
      std::string message;
      if ((x.failure || x.failure_unwritten) && !abandoned) {
        message = x.failure ? std::move(*x.failure) : std::string("out of memory");
        after_head = after_head || x.failed_after_head;
      } else if (code == CURLE_FILESIZE_EXCEEDED) {
        message = "the reply announces more than the " + std::to_string(x.max_reply) +
                  " bytes this request may receive";
        after_head = true;
      } else {
        message = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(code);
      }
      return std::unexpected(TransportError{
          after_head ? TransportError::Stage::Receive : TransportError::Stage::Send,
          std::move(message), static_cast<int>(code), x.head_at, abandoned});
    }
    return HttpReply{static_cast<int>(status), std::move(x.reply), x.head_at};
  }

 private:
  // A handle keeps its buffers between transfers; making one per request allocated and cleared
  // them every time. Reset, a handle forgets every option of its last transfer.
  CURL* acquire_easy() const {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }
  void release_easy(CURL* easy) const {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < static_cast<std::size_t>(kKeptConnections)) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return mutexes_[i < mutexes_.size() ? i : 0];
  }

  CurlSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<CURL*> idle_;
};

}  // namespace

CurlSettings curl_settings_from_env() {
  CurlSettings settings;
  if (const char* v = std::getenv("KS_REQUEST_DEADLINE"); v != nullptr && *v != 0) {
    char* end = nullptr;
    const unsigned long long secs = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == 0 && secs >= 1 && secs <= 7ull * 24 * 3600) {
      settings.deadline = std::chrono::seconds(secs);
    }
  }
  return settings;
}

std::shared_ptr<HttpTransport> new_curl_transport(CurlSettings settings) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    runtime::fatal(std::string("Client::new() failed: ") + curl_easy_strerror(code));
  }
  return std::make_shared<CurlTransport>(settings);
}

core::NetworkClient new_network_client() {
  core::NetworkClient client;
  client.http = new_curl_transport(curl_settings_from_env());
  return client;
}

}  // namespace ks::net
