#include "client/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "result/service_answers.hpp"

namespace pelmora::client {

namespace {

using std::chrono::milliseconds;

// How often the transfer loop looks at the context when the network is quiet.
constexpr int kPollMillis = 50;
// As many redirects as a browser-like client follows before giving up.
constexpr int kMaxRedirects = 10;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using URL = std::unique_ptr<CURLU, URLDeleter>;

// Scheme, host and port of an absolute URL; the key travels only within one origin.
struct Origin {
  std::string scheme, host, port;
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

std::optional<Origin> originOf(const std::string& url) {
  URL u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o{toLower(urlPart(u.get(), CURLUPART_SCHEME)), toLower(urlPart(u.get(), CURLUPART_HOST)),
           urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

// Whether a redirect target may receive the account key: the configured server's own
// origin, or the same host moving from http to https on the default port.
bool keyMayGoTo(const Origin& server, const std::string& target) {
  auto t = originOf(target);
  if (!t || t->host != server.host) return false;
  if (t->scheme == server.scheme) return t->port == server.port;
  return server.scheme == "http" && t->scheme == "https" && t->port == "443";
}

struct Exchange {
  const Context* ctx = nullptr;
  std::string body;
  bool bodyCut = false;      // stopped reading at kMaxAnswerBytes
  bool headersDone = false;  // the final answer's header block has been read
  std::string statusLine;    // of the last header block, without the protocol
  long statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // Forgets the previous request's answer.
  void startAnswer() {
    body.clear();
    bodyCut = false;
    headersDone = false;
    statusLine.clear();
    statusCode = 0;
    headers.clear();
  }
};

size_t onHeader(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(buf, size * n);
  if (startsWith(line, "HTTP/")) {
    // A new header block (after a 1xx answer, for instance) replaces the previous one.
    ex->headers.clear();
    ex->headersDone = false;
    auto sp = line.find(' ');
    ex->statusLine = sp == std::string_view::npos ? "" : trim(line.substr(sp + 1));
    long code = 0;
    std::from_chars(ex->statusLine.data(), ex->statusLine.data() + ex->statusLine.size(), code);
    ex->statusCode = code;
  } else if (trimView(line).empty()) {
    if (ex->statusCode >= 200) ex->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  ex->headersDone = true;
  size_t len = size * n;
  size_t room = kMaxAnswerBytes - ex->body.size();
  if (len > room) {
    ex->body.append(buf, room);
    ex->bodyCut = true;
    return 0;  // stop the transfer: the rest is never read
  }
  ex->body.append(buf, len);
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(p);
  return ex->ctx->done() ? 1 : 0;
}

// Drives one request on easy until it completes or ctx ends. Returns the transfer's
// result code; ctxEnded tells whether the context stopped it.
CURLcode perform(CURL* easy, const Context& ctx, bool& ctxEnded) {
  ctxEnded = false;
  Multi multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (ctx.done()) {
      ctxEnded = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  if (result == CURLE_ABORTED_BY_CALLBACK && ctx.done()) ctxEnded = true;
  return result;
}

// Where the trusted certificates come from, as curl and Go take them: a file named by
// CURL_CA_BUNDLE, else by SSL_CERT_FILE, stands in for the system's bundle; a folder of
// certificates under their hashed names (openssl rehash) named by SSL_CERT_DIR is read as
// well. Empty texts leave the system's store.
struct Trust {
  std::string file, fileVariable, folder;
};

Trust trustFromEnvironment() {
  Trust t;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      t.file = v;
      t.fileVariable = name;
      break;
    }
  }
  if (const char* v = std::getenv("SSL_CERT_DIR"); v && *v) t.folder = v;
  return t;
}

void applyTrust(CURL* h, const Trust& t) {
  if (!t.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.file.c_str());
  if (t.folder.empty()) return;
  curl_easy_setopt(h, CURLOPT_CAPATH, t.folder.c_str());
  // A folder alone also serves a machine without the system's bundle, which libcurl
  // would otherwise insist on loading.
  char* bundle = nullptr;
  if (t.file.empty() && curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle &&
      ::access(bundle, R_OK) != 0)
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
}

// libcurl's text for a transfer that failed, with what to do when the trusted
// certificates could not be read.
std::string transferFailure(CURLcode rc, const char* errbuf, const Trust& trust) {
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_SSL_CACERT_BADFILE) return why;
  if (!trust.fileVariable.empty()) return why + " (named by " + trust.fileVariable + ")";
  return why +
         " (no trusted certificates: install the ca-certificates package, or name a file of them in "
         "SSL_CERT_FILE)";
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "Post \"url\": cause", the form every transport failure takes.
Error transportError(const std::string& method, const std::string& url, Error cause) {
  const char* verb = method == "POST" ? "Post" : "Get";
  return wrap(format("%s %s", verb, quote(redactURL(url)).c_str()), std::move(cause));
}

// The options of one exchange, the same for every request of it: the callbacks into
// ex, the error buffer, the protocols, the certificate checks and the proxy rules.
void setExchangeOptions(CURL* h, Exchange& ex, char* errbuf, const std::string& userAgent, const Trust& trust) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  // Only HTTP and HTTPS, also for redirects; redirects are followed below, by hand, so
  // that the key never goes to another host (libcurl would resend custom headers).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Certificates are checked against the trusted roots (the system's, or those the environment
  // names); this is never relaxed.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  applyTrust(h, trust);
  // Our headers go to the server only, never to a proxy in its CONNECT request.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  // A proxy's answer to CONNECT is not the service's: kept out of the callbacks, a refused
  // tunnel or a TLS failure behind an open one ends as the transport error it is.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
}

// The headers of one request: the body's type for a POST, and the key when it may go.
Slist requestHeaders(bool post, const std::string& key) {
  curl_slist* raw = nullptr;
  if (post) raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");  // send the body at once, without a 100-continue round
  if (!key.empty()) raw = curl_slist_append(raw, (std::string(result::kKeyHeader) + ": " + key).c_str());
  return Slist(raw);
}

}  // namespace

bool isHTTPURL(const std::string& url) {
  // libcurl reads "https:///runs" as the host "runs"; the host must follow "//" itself.
  auto sep = url.find("://");
  if (sep == std::string::npos || sep + 3 >= url.size() ||
      std::string_view("/?#@").find(url[sep + 3]) != std::string_view::npos)
    return false;
  auto o = originOf(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

std::string HTTPAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

Result<HTTPAnswer> postJSON(const Context& ctx, const std::string& target, const std::string& body,
                            std::string_view key, const std::string& userAgent) {
  std::string url = target;
  std::string method = "POST";
  auto origin = originOf(url);
  if (!origin) return fail(format("parse %s: not an absolute URL with a host", quote(redactURL(url)).c_str()));
  if (origin->scheme != "http" && origin->scheme != "https")
    return fail(
        transportError(method, url, Error(format("unsupported protocol scheme %s", quote(origin->scheme).c_str()))));

  std::string token = trim(key);
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return fail("invalid account key: it contains control characters");

  initCurl();
  Easy easy(curl_easy_init());
  if (!easy) return fail("cannot start an HTTP client");
  CURL* h = easy.get();

  Exchange ex;
  ex.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  const Trust trust = trustFromEnvironment();
  setExchangeOptions(h, ex, errbuf, userAgent, trust);

  for (int redirects = 0;; ++redirects) {
    bool post = method == "POST";
    bool sendKey = !token.empty() && keyMayGoTo(*origin, url);
    Slist headers = requestHeaders(post, sendKey ? token : "");
    if (!headers) return fail("cannot build the request headers");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    ex.startAnswer();
    errbuf[0] = '\0';

    // Nothing goes out once the context has ended.
    if (auto e = ctx.err()) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      return fail(transportError(method, url, *e));
    }
    bool ctxEnded = false;
    CURLcode rc = perform(h, ctx, ctxEnded);
    // Once the answer's headers are in, a failure while reading its body is not an
    // error of its own: what was read is judged below.
    if (rc != CURLE_OK && !ex.headersDone) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      if (ctxEnded) {
        auto e = ctx.err();
        return fail(transportError(method, url, e ? *e : canceledError()));
      }
      return fail(transportError(method, url, Error(transferFailure(rc, errbuf, trust))));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) code = ex.statusCode;
    char* next = nullptr;
    if (rc == CURLE_OK && isRedirect(code) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (redirects + 1 > kMaxRedirects)
        return fail(transportError(method, url, Error(format("stopped after %d redirects", kMaxRedirects))));
      // 307 and 308 repeat the request as it was; the others turn a POST into a GET.
      if (code != 307 && code != 308) method = "GET";
      url = next;
      continue;
    }
    break;
  }

  HTTPAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.code);
  if (answer.code == 0) answer.code = ex.statusCode;
  answer.statusLine = std::move(ex.statusLine);
  answer.body = std::move(ex.body);
  answer.headers = std::move(ex.headers);
  return answer;
}

}  // namespace pelmora::client
