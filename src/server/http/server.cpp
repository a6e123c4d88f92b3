#include "server/http/server.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "server/http/addresses.hpp"
#include "server/log.hpp"

namespace pelmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// Header text must not carry a line break of its own.
std::string headerText(std::string_view s) {
  std::string out(s);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

std::string reasonOf(int status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (status == 431) return "Request Header Fields Too Large";
  return r.empty() ? "Unknown" : std::string(r);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

// An answer as bytes on the wire.
std::string serialize(const Response& res, bool head, bool close) {
  std::string out = format("HTTP/1.1 %d %s\r\n", res.status, reasonOf(res.status).c_str());
  for (const auto& [k, v] : res.headers) {
    if (equalFold(k, "Content-Length") || equalFold(k, "Connection") || equalFold(k, "Transfer-Encoding")) continue;
    out += headerText(k) + ": " + headerText(v) + "\r\n";
  }
  out += format("Content-Length: %zu\r\n", res.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += res.body;
  return out;
}

}  // namespace

struct HTTPServer::Impl {
  // One connection's life; every member is touched only on the event loop's thread.
  struct Conn {
    virtual ~Conn() = default;
    // The service is stopping: an idle connection closes now, one with a request in
    // hand finishes it and closes after the answer.
    virtual void onStop() = 0;
    virtual void forceClose() = 0;
    // Whether the connection may be closed to make room for a new one (no request of it
    // is being handled or answered), and when its peer last sent a byte.
    virtual bool evictable() const = 0;
    virtual std::chrono::steady_clock::time_point lastHeard() const = 0;
  };
  template <class Stream>
  class Session;

  const Router& router;
  HTTPLimits lim;
  std::FILE* log;
  asio::io_context ioc{1};
  Tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::optional<asio::thread_pool> workers;
  asio::steady_timer stopTimer{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::unordered_set<std::shared_ptr<Conn>> live;
  std::unordered_map<std::string, int> perNetwork;
  std::atomic<bool> stopRequested{false};
  std::atomic<int64_t> openCount{0};  // live.size(), for readers on other threads
  bool stopping = false;
  int busy = 0;  // requests being handled by a worker
  bool v4 = false, v6 = false;

  Impl(const Router& r, HTTPLimits l, std::FILE* lg) : router(r), lim(std::move(l)), log(lg) {}

  void accept();
  void admit(Tcp::socket sock);
  void refuse(Tcp::socket sock);
  void release(const std::shared_ptr<Conn>& c, const std::string& network) {
    if (live.erase(c) == 0) return;
    openCount = static_cast<int64_t>(live.size());
    if (auto it = perNetwork.find(network); it != perNetwork.end() && --it->second <= 0) perNetwork.erase(it);
    maybeDone();
  }
  // At the connection limit: closes the connection whose peer has been silent longest,
  // unless every one has a request in hand. Whether there is room now.
  bool makeRoom();
  void beginStop();
  void maybeDone() {
    if (stopping && live.empty() && busy == 0 && guard) {
      stopTimer.cancel();
      guard.reset();
    }
  }
};

template <class Stream>
class HTTPServer::Impl::Session : public HTTPServer::Impl::Conn,
                                  public std::enable_shared_from_this<HTTPServer::Impl::Session<Stream>> {
 public:
  template <class... Args>
  Session(Impl& srv, std::string address, std::string network, Args&&... args)
      : srv_(srv),
        stream_(std::forward<Args>(args)...),
        timer_(srv.ioc),
        address_(std::move(address)),
        network_(std::move(network)) {}

  void start() {
    if constexpr (std::is_same_v<Stream, Tcp::socket>) {
      waitRequest();
    } else {
      arm(srv_.lim.idleTimeout);
      state_ = State::Handshake;
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->waitRequest();
      });
    }
  }

  // A request whose header has arrived is in hand and finished; one whose header is still
  // arriving is not yet a request, and its client can send it again.
  void onStop() override {
    if (evictable()) close();
  }
  void forceClose() override { close(); }
  bool evictable() const override {
    bool inHand = state_ == State::Reading && started_ && parser_ && parser_->is_header_done();
    return (state_ == State::Reading && !inHand) || state_ == State::Handshake || state_ == State::Lingering;
  }
  std::chrono::steady_clock::time_point lastHeard() const override { return lastHeard_; }

 private:
  enum class State { Handshake, Reading, Handling, Writing, Lingering, Closed };

  Tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, Tcp::socket>)
      return stream_;
    else
      return stream_.next_layer();
  }

  void arm(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = this->shared_from_this(), gen = ++timerGen_](beast::error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->timedOut();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void timedOut() {
    // A request that started but did not arrive in time gets its answer; a silent
    // connection, a stalled write or a lingering close just ends.
    if (state_ == State::Reading && started_) return fail(408, false);
    close();
  }

  void waitRequest() {
    if (state_ == State::Closed) return;
    if (srv_.stopping && buffer_.size() == 0) return close();
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.lim.maxHeader));
    parser_->body_limit(srv_.lim.maxBody);
    // Not eager: a put() stops at the end of the header, so its size is known exactly.
    started_ = false;
    continued_ = false;
    checkedHeader_ = false;
    headerBytes_ = 0;
    if (buffer_.size() > 0) {
      started_ = true;
      arm(srv_.lim.requestTimeout);
    } else {
      arm(srv_.lim.idleTimeout);
    }
    parse();
  }

  void parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      bool inHeader = !parser_->is_header_done();
      auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      // The parser drops the fields it has taken, so it cannot see the header's whole size.
      if (inHeader) headerBytes_ += used;
      if (inHeader && headerBytes_ + (parser_->is_header_done() ? 0 : buffer_.size()) > srv_.lim.maxHeader)
        return fail(431);
      if (ec == bhttp::error::need_more) {
        // A chunk line or a trailer section is taken whole: one that outgrows the header
        // limit is refused rather than held.
        if (parser_->is_header_done() && buffer_.size() > srv_.lim.maxHeader) return fail(431);
        break;
      }
      if (ec == bhttp::error::header_limit) return fail(431);
      if (ec == bhttp::error::body_limit) return fail(413);
      if (ec) return fail(400);
      if (int status = newHeaderFault(); status) return fail(status);
      if (used == 0) break;
    }
    if (int status = newHeaderFault(); status) return fail(status);
    if (parser_->is_done()) {
      checkedHeader_ = false;
      return dispatch();
    }
    if (parser_->is_header_done() && !continued_) {
      continued_ = true;
      auto expect = parser_->get()[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->read();
                          });
        return;
      }
    }
    read();
  }

  // The status that refuses a header just arrived (checkHeader), once per request; 0 when
  // it is fine, already checked or not there yet.
  int newHeaderFault() {
    if (!parser_->is_header_done() || checkedHeader_) return 0;
    checkedHeader_ = true;
    return checkHeader();
  }

  // Framing rules the parser leaves to the caller.
  int checkHeader() {
    const auto& msg = parser_->get();
    bool te = msg.find(bhttp::field::transfer_encoding) != msg.end();
    // A transfer coding other than a final chunked leaves the body's length unknown.
    if (te && !parser_->chunked()) return 400;
    if (te) {
      std::vector<std::string> codings;
      auto [from, to] = msg.equal_range(bhttp::field::transfer_encoding);
      for (auto it = from; it != to; ++it)
        for (const auto& c : split(std::string_view(it->value()), ','))
          if (auto t = toLower(trim(c)); !t.empty()) codings.push_back(t);
      // Chunked once, at the end; any coding before it is one this service cannot undo.
      if (std::count(codings.begin(), codings.end(), "chunked") != 1) return 400;
      if (codings.size() != 1) return 501;
    }
    // HTTP/1.1 names exactly one host; HTTP/1.0 may name none.
    if (auto hosts = msg.count(bhttp::field::host); msg.version() >= 11 ? hosts != 1 : hosts > 1) return 400;
    for (auto it = msg.find(bhttp::field::content_length);
         it != msg.end() && it->name() == bhttp::field::content_length; ++it)
      if (te || !allDigits(trim(std::string(it->value())))) return 400;
    auto target = msg.target();
    if (target.empty() || target.front() != '/') return 400;
    return 0;
  }

  void read() {
    if (state_ == State::Closed) return;
    stream_.async_read_some(buffer_.prepare(16 << 10),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->state_ != State::Reading) return;
                              if (ec) return self->close();
                              self->lastHeard_ = std::chrono::steady_clock::now();
                              self->buffer_.commit(n);
                              if (!self->started_ && n > 0) {
                                self->started_ = true;
                                self->arm(self->srv_.lim.requestTimeout);
                              }
                              self->parse();
                            });
  }

  Request baseRequest() {
    Request req;
    const auto& msg = parser_->get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = percentDecode(std::string_view(req.target).substr(0, q), false);
    req.peer = address_;
    return req;
  }

  void dispatch() {
    auto req = std::make_shared<Request>(baseRequest());
    auto& msg = parser_->get();
    for (const auto& f : msg) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
    if (auto q = req->target.find('?'); q != std::string::npos)
      req->query = parseForm(std::string_view(req->target).substr(q + 1));
    req->body = std::move(msg.body());
    keepAlive_ = parser_->keep_alive();
    parser_.reset();
    disarm();
    state_ = State::Handling;
    bool head = req->method == "HEAD";
    if (srv_.router.atOnce(*req)) return answer(handled(*req), head);
    ++srv_.busy;
    asio::post(*srv_.workers, [self = this->shared_from_this(), req, head] {
      auto res = self->handled(*req);
      asio::post(self->srv_.ioc, [self, res, head] {
        --self->srv_.busy;
        self->answer(res, head);
        self->srv_.maybeDone();
      });
    });
  }

  std::shared_ptr<Response> handled(Request& req) const {
    auto res = std::make_shared<Response>();
    try {
      srv_.router.handle(req, *res);
    } catch (const std::exception&) {
      *res = Response();
      res->status = 500;
      srv_.router.finish(req, *res);
    }
    return res;
  }

  void answer(const std::shared_ptr<Response>& res, bool head) {
    bool close = !keepAlive_ || srv_.stopping;
    // Closing with a pipelined request still unread would reset the connection and
    // could lose this answer: the close lingers.
    respond(serialize(*res, head, close), close, close);
  }

  // An answer the transport makes itself; the connection closes after it, as its input
  // can no longer be framed. Without linger when a read is still pending (a timeout).
  void fail(int status, bool linger = true) {
    if (state_ == State::Closed) return;
    Request req;
    if (parser_ && (parser_->is_header_done() || !parser_->get().target().empty())) req = baseRequest();
    req.peer = address_;
    Response res;
    res.status = status;
    parser_.reset();
    srv_.router.finish(req, res);
    respond(serialize(res, false, true), true, linger);
  }

  void respond(std::string wire, bool close, bool linger) {
    if (state_ == State::Closed) return;
    state_ = State::Writing;
    out_ = std::move(wire);
    arm(srv_.lim.requestTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = this->shared_from_this(), close, linger](beast::error_code ec, std::size_t) {
                        if (self->state_ == State::Closed) return;
                        self->out_.clear();
                        if (ec) return self->close();
                        if (close) return linger ? self->lingerClose() : self->close();
                        self->waitRequest();
                      });
  }

  // After an early answer the client may still be sending: read and drop its input for a
  // short while, so closing does not reset the connection before the answer is read.
  void lingerClose() {
    state_ = State::Lingering;
    beast::error_code ec;
    socket().shutdown(Tcp::socket::shutdown_send, ec);
    lingered_ = 0;
    arm(std::chrono::milliseconds(2000));
    drain();
  }
  void drain() {
    if (!sink_) sink_ = std::make_unique<char[]>(kSink);
    socket().async_read_some(asio::buffer(sink_.get(), kSink),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (self->state_ != State::Lingering) return;
                               self->lingered_ += n;
                               if (ec || self->lingered_ > (4u << 20)) return self->close();
                               self->drain();
                             });
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    disarm();
    beast::error_code ec;
    socket().close(ec);
    parser_.reset();
    buffer_ = beast::flat_buffer();
    srv_.release(this->shared_from_this(), network_);
  }

  Impl& srv_;
  Stream stream_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  std::string address_, network_;
  std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
  State state_ = State::Reading;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool started_ = false, continued_ = false, checkedHeader_ = false, keepAlive_ = false;
  std::string out_;
  std::size_t lingered_ = 0;
  std::size_t headerBytes_ = 0;
  static constexpr std::size_t kSink = 16 << 10;
  std::unique_ptr<char[]> sink_;
};

void HTTPServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, Tcp::socket sock) {
    if (!acceptor.is_open() || stopping) return;
    if (ec) {
      // Out of descriptors or a peer gone before it was taken: try again shortly.
      if (ec != asio::error::connection_aborted) {
        logLine(log, "error", "accept", {{"error", ec.message()}});
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this](beast::error_code e) {
          if (!e && !stopping) accept();
        });
        return;
      }
    } else {
      admit(std::move(sock));
    }
    accept();
  });
}

void HTTPServer::Impl::admit(Tcp::socket sock) {
  beast::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return;
  std::string address = canonicalAddress(peer.address().to_string());
  // Counted by network, as the rate limit counts them: one host has many addresses.
  std::string network = networkOf(address, lim.v4Prefix, lim.v6Prefix);
  bool exempt = std::find(lim.unlimitedPeers.begin(), lim.unlimitedPeers.end(), address) != lim.unlimitedPeers.end();
  auto held = perNetwork.find(network);
  if ((!exempt && held != perNetwork.end() && held->second >= lim.maxPerNetwork) || !makeRoom())
    return refuse(std::move(sock));
  sock.set_option(Tcp::no_delay(true), ec);
  ++perNetwork[network];
  auto open = [this](const auto& s) {
    live.insert(s);
    openCount = static_cast<int64_t>(live.size());
    s->start();
  };
  if (tls)
    open(std::make_shared<Session<asio::ssl::stream<Tcp::socket>>>(*this, address, network, std::move(sock), *tls));
  else
    open(std::make_shared<Session<Tcp::socket>>(*this, address, network, std::move(sock)));
}

bool HTTPServer::Impl::makeRoom() {
  if (static_cast<int>(live.size()) < lim.maxConnections) return true;
  std::shared_ptr<Conn> quietest;
  for (const auto& c : live)
    if (c->evictable() && (!quietest || c->lastHeard() < quietest->lastHeard())) quietest = c;
  if (!quietest) return false;
  quietest->forceClose();
  return static_cast<int>(live.size()) < lim.maxConnections;
}

// Over a connection limit: a short answer in plain HTTP, or a plain close under TLS.
void HTTPServer::Impl::refuse(Tcp::socket sock) {
  auto s = std::make_shared<Tcp::socket>(std::move(sock));
  if (tls) {
    beast::error_code ec;
    s->close(ec);
    return;
  }
  // With the headers every answer carries, but without a log line: a flood of refused
  // connections must not become a flood of lines.
  Response busy;
  busy.status = 503;
  busy.setHeader("Retry-After", "1");
  busy.setContent("too many connections\n", "text/plain; charset=utf-8");
  router.addDefaultHeaders(busy);
  auto wire = std::make_shared<std::string>(serialize(busy, false, true));
  asio::async_write(*s, asio::buffer(*wire), [s, wire](beast::error_code, std::size_t) {
    beast::error_code ec;
    s->shutdown(Tcp::socket::shutdown_send, ec);
    s->close(ec);
  });
}

void HTTPServer::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  // Armed first, so that the last connection to close cancels the wait.
  stopTimer.expires_after(lim.stopTimeout);
  stopTimer.async_wait([this](beast::error_code e) {
    if (e) return;
    auto left = std::vector<std::shared_ptr<Conn>>(live.begin(), live.end());
    for (auto& c : left) c->forceClose();
    guard.reset();
    if (busy > 0) ioc.stop();
  });
  // Copy: closing removes from the set.
  auto conns = std::vector<std::shared_ptr<Conn>>(live.begin(), live.end());
  for (auto& c : conns) c->onStop();
  maybeDone();
}

HTTPServer::HTTPServer(const Router& router, HTTPLimits limits, std::FILE* log)
    : impl_(std::make_unique<Impl>(router, std::move(limits), log)) {}

HTTPServer::~HTTPServer() = default;

Status HTTPServer::useTLS(const std::string& certFile, const std::string& keyFile) {
  impl_->tls.emplace(asio::ssl::context::tls_server);
  auto& ctx = *impl_->tls;
  beast::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
  ctx.use_certificate_chain_file(certFile, ec);
  if (!ec) ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    impl_->tls.reset();
    return fail(ec.message());
  }
  return {};
}

Result<int> HTTPServer::bind(const std::string& host, int port) {
  auto& im = *impl_;
  beast::error_code ec;
  Tcp::resolver resolver(im.ioc);
  auto found =
      resolver.resolve(host, std::to_string(port), Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
  if (ec) return fail(format("cannot resolve %s: %s", quote(host).c_str(), ec.message().c_str()));
  std::string why = "no address";
  for (const auto& entry : found) {
    auto ep = entry.endpoint();
    im.acceptor = Tcp::acceptor(im.ioc);
    im.acceptor.open(ep.protocol(), ec);
    if (!ec) im.acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
    // [::] takes IPv4 peers too, as their IPv4-mapped addresses.
    if (!ec && ep.address().is_v6()) im.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      why = ec.message();
      continue;
    }
    auto a = ep.address();
    im.v4 = a.is_v4() || (a.is_v6() && (a.to_v6().is_unspecified() || a.to_v6().is_v4_mapped()));
    im.v6 = a.is_v6() && !a.to_v6().is_v4_mapped();
    // Every connection is a descriptor: raise the soft limit as far as allowed.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(im.lim.maxConnections) + 64) {
      int fit = std::max(1, static_cast<int>(rl.rlim_cur) - 64);
      logLine(im.log, "warning", "connection limit lowered to fit the open-file limit",
              {{"max_connections", fit}, {"open_files", static_cast<uint64_t>(rl.rlim_cur)}});
      im.lim.maxConnections = fit;
    }
    return static_cast<int>(im.acceptor.local_endpoint().port());
  }
  return fail(why);
}

int64_t HTTPServer::openConnections() const { return impl_->openCount; }

bool HTTPServer::takesIPv4() const { return impl_->v4; }
bool HTTPServer::takesIPv6() const { return impl_->v6; }

bool HTTPServer::run() {
  auto& im = *impl_;
  im.workers.emplace(static_cast<std::size_t>(im.lim.workers));
  im.guard.emplace(im.ioc.get_executor());
  asio::post(im.ioc, [&im] {
    im.accept();
    if (im.stopRequested) im.beginStop();
  });
  im.ioc.run();
  if (im.busy > 0) return false;
  im.workers->join();
  return true;
}

void HTTPServer::stop() {
  impl_->stopRequested = true;
  asio::post(impl_->ioc, [im = impl_.get()] { im->beginStop(); });
}

}  // namespace pelmora::server
