#include "ks/net/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

struct Exchange {
  CURL* easy = nullptr;
  const RequestBody* body = nullptr;
  std::size_t chunk = 0;
  std::size_t offset = 0;  // within the current chunk
  base::Bytes reply;
  bool head_done = false;   // a final response head has arrived
  std::optional<std::chrono::steady_clock::time_point> head_at;
  bool redirecting = false;  // the head being read names a Location to follow
  const std::atomic<bool>* cancel = nullptr;
};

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

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x->reply.insert(x->reply.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + n);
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (starts_with_nocase(line, "HTTP/")) {
    x->head_done = false;
    x->redirecting = false;
  } else if (starts_with_nocase(line, "location:")) {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) x->redirecting = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !x->redirecting) {
      x->head_done = true;
      x->head_at = std::chrono::steady_clock::now();
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->cancel && x->cancel->load(std::memory_order_relaxed) ? 1 : 0;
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
  ~CurlTransport() override { curl_share_cleanup(share_); }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  std::expected<HttpReply, TransportError> send(HttpRequest request) const override {
    for (const auto& h : request.headers) {
      if (!header_ok(h)) {
        return std::unexpected(TransportError{TransportError::Stage::Send,
                                              "invalid header: " + h.name, 0});
      }
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
      return std::unexpected(
          TransportError{TransportError::Stage::Send, "could not create a transfer", 0});
    }
    Exchange x;
    x.easy = easy;
    x.body = &request.body;
    x.cancel = current_cancel_flag();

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
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
      std::string message = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(code);
      const bool abandoned = code == CURLE_ABORTED_BY_CALLBACK && x.cancel &&
                             x.cancel->load(std::memory_order_relaxed);
      return std::unexpected(TransportError{
          x.head_done ? TransportError::Stage::Receive : TransportError::Stage::Send,
          std::move(message), static_cast<int>(code), x.head_at, abandoned});
    }
    return HttpReply{static_cast<int>(status), std::move(x.reply), x.head_at};
  }

 private:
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
};

}  // namespace

std::shared_ptr<HttpTransport> new_curl_transport(CurlSettings settings) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    runtime::fatal(std::string("Client::new() failed: ") + curl_easy_strerror(code));
  }
  return std::make_shared<CurlTransport>(settings);
}

}  // namespace ks::net

namespace ks::core {

// Declared with the handle (ks/core/ks.h): the core's default transport is this one.
NetworkClient new_network_client() {
  NetworkClient client;
  client.http = net::new_curl_transport();
  return client;
}

}  // namespace ks::core
