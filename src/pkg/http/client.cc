#include "http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "http/url.h"

namespace http {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kReadBlock = 16 * 1024;
constexpr size_t kHeaderLimit = 1024 * 1024;  // an answer's header block
constexpr size_t kBodyPiece = 64 * 1024;      // request body bytes read at a time
constexpr size_t kReserveLimit = 1024 * 1024;  // most reserved ahead from a Content-Length

// ---- the URL

struct target {
  bool tls = false;
  std::string host;        // without IPv6 brackets
  uint16_t port = 0;
  bool literal = false;    // an IP address, not a name
  std::string hostHeader;  // host, bracketed for IPv6, with the port unless it is the default
  std::string hostPort;    // host, bracketed for IPv6, and port
  std::string_view path;   // the request target: what follows the authority up to a "#"
};

base::Result<target> parseURL(std::string_view url) {
  auto u = splitUrl(url);  // also refuses white space and control bytes anywhere
  if (!u) return base::Fail(u.error());
  target t;
  std::string scheme = base::toLower(u->scheme);
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::Fail("unsupported protocol scheme (only http and https)", base::ErrorKind::Invalid);
  }
  if (u->hasUserinfo) return base::Fail("user information in the URL is not supported", base::ErrorKind::Invalid);
  std::string_view host = u->hostname(), port = u->port();
  if (host.empty()) return base::Fail("no host in the URL", base::ErrorKind::Invalid);
  t.port = t.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc{} || p != port.data() + port.size() || v == 0 || v > 65535) {
      return base::Fail(fmt::format("invalid port {}", base::quote(port)), base::ErrorKind::Invalid);
    }
    t.port = static_cast<uint16_t>(v);
  }
  t.host = std::string(host);
  bool v6 = host.find(':') != std::string_view::npos;
  t.hostHeader = v6 ? fmt::format("[{}]", host) : std::string(host);
  t.hostPort = fmt::format("{}:{}", t.hostHeader, t.port);
  if (t.port != (t.tls ? 443 : 80)) t.hostHeader = t.hostPort;
  error_code ec;
  (void)asio::ip::make_address(t.host, ec);
  t.literal = !ec;
  t.path = u->target;
  return t;
}

bool safeValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// ---- the answer parser: fills a ClientResponse directly

class responseParser final : public beast::http::basic_parser<false> {
 public:
  responseParser(ClientResponse& res, bool head) : res_(res) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);  // the answer is read whole, whatever its size
    eager(true);
    if (head) skip(true);
  }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    res_.status = code;
    res_.headers.clear();  // a new answer: the headers of an interim one are not its
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    res_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Room for the whole answer at once rather than growing it piece by
    // piece; a large claimed length is not taken on trust.
    if (length) res_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kReserveLimit)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    res_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    res_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  ClientResponse& res_;
};

// ---- connections and their pool

// One connection to a backend, plain or TLS. Used by one call at a time.
struct connection {
  explicit connection(const asio::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;                                // plain connections
  std::unique_ptr<ssl::stream<tcp::socket>> tls;  // TLS connections own their socket here
  Clock::time_point idleSince{};
  bool reused = false;
  // The answer buffer, kept with the connection so a call allocates (and
  // clears) nothing to read into.
  std::unique_ptr<char[]> rbuf;
  size_t rcap = 0;

  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  // An idle connection that the peer closed, or that holds bytes nobody
  // asked for, is of no further use. A TLS connection may hold records sent
  // after the handshake (session tickets), so there only the close counts.
  bool stillOpen() {
    char c;
    ssize_t n = ::recv(lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return tls != nullptr;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
};

// The idle connections of one execution context. A service of the context,
// so the sockets go before the reactor they are registered with.
class clientPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit clientPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::unique_ptr<connection> take(const std::string& key, Clock::duration idleTimeout) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    Clock::time_point now = Clock::now();
    while (!list.empty()) {
      std::unique_ptr<connection> c = std::move(list.back());
      list.pop_back();
      if (now - c->idleSince < idleTimeout) return c;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<connection> c, size_t maxIdle, Clock::duration idleTimeout) {
    std::unique_ptr<connection> drop;  // closed outside the lock
    std::lock_guard lock(mu_);
    if (shut_) return;
    auto& list = idle_[key];
    c->idleSince = Clock::now();
    if (!list.empty() && (list.size() >= maxIdle || c->idleSince - list.front()->idleSince >= idleTimeout)) {
      drop = std::move(list.front());
      list.pop_front();
    }
    list.push_back(std::move(c));
  }

  // Drops every idle connection to `key`: one of them turned out closed by
  // the peer, which usually means the rest were too.
  void flush(const std::string& key) {
    std::deque<std::unique_ptr<connection>> drop;
    std::lock_guard lock(mu_);
    if (auto it = idle_.find(key); it != idle_.end()) drop.swap(it->second);
  }

 private:
  void shutdown() override {
    std::unordered_map<std::string, std::deque<std::unique_ptr<connection>>> drop;
    std::lock_guard lock(mu_);
    shut_ = true;
    drop.swap(idle_);
  }

  std::mutex mu_;
  bool shut_ = false;
  std::unordered_map<std::string, std::deque<std::unique_ptr<connection>>> idle_;
};

// The pool of the context that runs `ex`.
clientPool& poolOf(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<clientPool>(ctx)) {
    // The services that pooled sockets use must exist before the pool, so
    // that they shut down after it.
    tcp::socket s(ex);
    asio::steady_timer t(ex);
  }
  return asio::use_service<clientPool>(ctx);
}

// The plain executor of the context behind `ex` (normally a connection's
// strand): pooled sockets outlive the call and the strand it ran on.
asio::any_io_executor contextExecutor(const asio::any_io_executor& ex) {
  using ioExecutor = asio::io_context::executor_type;
  if (auto* e = ex.target<ioExecutor>()) return *e;
  if (auto* s = ex.target<asio::strand<ioExecutor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// What the time limit needs to end a call: set while the call waits on it.
struct callState {
  bool done = false;
  bool timedOut = false;
  tcp::socket* sock = nullptr;
  tcp::resolver* resolver = nullptr;

  void expire() {
    if (done) return;
    timedOut = true;
    error_code ignored;
    if (resolver) resolver->cancel();
    if (sock) sock->cancel(ignored);
  }
};

std::string describe(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return fmt::format("TLS: {}", ec.message());
  if (ec == ssl::error::stream_truncated) return "connection closed without TLS close_notify";
  return ec.message();
}

class asioClient : public Client, public std::enable_shared_from_this<asioClient> {
 public:
  asioClient(ClientOptions opts, std::function<std::string(const ClientRequest&)> where)
      : opts_(opts), where_(std::move(where)), tlsCtx_(ssl::context::tls_client) {
    SSL_CTX* c = tlsCtx_.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (opts_.verifyTLS) {
      SSL_CTX_set_default_verify_paths(c);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
  }

  asio::awaitable<base::Result<ClientResponse>> roundTrip(ClientRequest& req) override {
    auto fail = [&](std::string_view detail, base::ErrorKind kind) {
      return base::Fail(fmt::format("{}: {}", where(req), detail), kind);
    };
    auto url = parseURL(req.url);
    if (!url) co_return fail(url.error().message(), base::ErrorKind::Invalid);
    if (!isToken(req.method)) co_return fail("invalid method", base::ErrorKind::Invalid);
    for (const auto& [name, value] : req.headers) {
      if (!isToken(name) || !safeValue(value)) {
        co_return fail(fmt::format("invalid header {}", base::quote(name)), base::ErrorKind::Invalid);
      }
    }

    // A body of unknown length may still be empty (an HTTP/2 GET, say): read
    // its first piece before deciding how to frame it.
    std::vector<char> piece;
    size_t pieceLen = 0;
    int64_t length = req.body ? req.body->contentLength() : 0;
    if (length < 0) {
      piece.resize(kBodyPiece);
      auto n = co_await req.body->read(piece);
      if (!n) co_return base::Fail(base::Wrap(where(req) + ": reading the request body", n.error()));
      pieceLen = *n;
      if (pieceLen == 0) length = 0;
    }
    bool head = req.method == "HEAD";
    if (head) length = 0;

    std::string requestHead = buildHead(req, *url, length);

    auto ex = co_await asio::this_coro::executor;
    clientPool& pool = poolOf(ex);
    std::string key = fmt::format("{}{}://{}", opts_.verifyTLS ? 'v' : 'n', url->tls ? "https" : "http", url->hostPort);

    auto st = std::make_shared<callState>();
    std::optional<asio::steady_timer> timer;
    std::optional<Clock::time_point> deadline;
    if (opts_.timeout > base::Duration::zero()) {
      timer.emplace(ex, std::chrono::duration_cast<Clock::duration>(opts_.timeout));
      timer->async_wait([st](error_code ec) {
        if (!ec) st->expire();
      });
      deadline = timer->expiry();
    }
    struct finishGuard {
      callState& st;
      std::optional<asio::steady_timer>& timer;
      ~finishGuard() {
        st.done = true;
        st.sock = nullptr;
        st.resolver = nullptr;
        if (timer) timer->cancel();
      }
    } guard{*st, timer};

    // A pooled connection the peer has closed meanwhile fails before any
    // answer byte; a call that is safe to repeat and has sent nothing it
    // cannot send again is then repeated once on a new connection. Other
    // calls check a pooled connection before using it.
    bool replayable = length == 0 && idempotent(req.method);
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<connection> c;
      if (attempt == 0) {
        while ((c = pool.take(key, opts_.idleTimeout))) {
          if (replayable || c->stillOpen()) break;
          pool.flush(key);
        }
      }
      if (!c) {
        auto made = co_await connect(*url, contextExecutor(ex), *st);
        if (!made) {
          if (st->timedOut) co_return fail(timeoutText(), base::ErrorKind::Timeout);
          if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return fail("request canceled", base::ErrorKind::Canceled);
          co_return base::Fail(base::Wrap(where(req), made.error()));
        }
        c = std::move(*made);
      } else {
        c->reused = true;
      }

      ClientResponse res;
      // (Not a conditional expression: g++ 12 destroys the result of a
      // co_await inside one twice.)
      exchangeOutcome out;
      if (c->tls) {
        out = co_await exchange(*c->tls, *c, req, requestHead, length, head, piece, pieceLen, res, *st, deadline);
      } else {
        out = co_await exchange(c->sock, *c, req, requestHead, length, head, piece, pieceLen, res, *st, deadline);
      }
      if (out.ok) {
        if (out.keepAlive) pool.put(key, std::move(c), opts_.maxIdlePerHost, opts_.idleTimeout);
        co_return res;
      }
      if (st->timedOut) {
        if (out.gotAnswerHeader) {
          res.bodyError = base::Error(fmt::format("{}: {}", where(req), timeoutText()), base::ErrorKind::Timeout);
          co_return res;
        }
        co_return fail(timeoutText(), base::ErrorKind::Timeout);
      }
      if (out.bodyFailed) {
        co_return base::Fail(base::Wrap(where(req) + ": reading the request body", *out.error));
      }
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return fail("request canceled", base::ErrorKind::Canceled);
      if (out.gotAnswerHeader) {
        res.bodyError = base::Error(fmt::format("{}: {}", where(req), out.error->message()), base::ErrorKind::IO);
        co_return res;
      }
      if (c->reused && !out.gotAnswerByte) {
        pool.flush(key);
        if (replayable && attempt == 0) continue;
      }
      co_return base::Fail(base::Wrap(where(req), *out.error));
    }
  }

 private:
  struct exchangeOutcome {
    bool ok = false;
    bool keepAlive = false;
    bool gotAnswerByte = false;
    bool gotAnswerHeader = false;
    bool bodyFailed = false;  // the browser's body could not be read
    std::optional<base::Error> error;
  };

  std::string where(const ClientRequest& req) const {
    return where_ ? where_(req) : fmt::format("{} {}", req.method, base::quote(req.url));
  }
  std::string timeoutText() const {
    return fmt::format("no complete answer within {} (time limit)", base::FormatDuration(opts_.timeout));
  }

  std::string buildHead(const ClientRequest& req, const target& url, int64_t length) const {
    std::string h;
    h.reserve(256 + req.headers.size() * 48);
    h.append(req.method).push_back(' ');
    if (url.path.empty() || url.path[0] != '/') h.push_back('/');
    h.append(url.path).append(" HTTP/1.1\r\nHost: ").append(url.hostHeader).append("\r\n");
    for (const auto& [name, value] : req.headers) h.append(name).append(": ").append(value).append("\r\n");
    if (length > 0) {
      fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", length);
    } else if (length < 0) {
      h.append("Transfer-Encoding: chunked\r\n");
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      h.append("Content-Length: 0\r\n");  // an empty body still says so
    }
    h.append("\r\n");
    return h;
  }

  asio::awaitable<base::Result<std::unique_ptr<connection>>> connect(const target& url, asio::any_io_executor ioex,
                                                                     callState& st) {
    auto c = std::make_unique<connection>(ioex);
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (url.literal) {
      endpoints.emplace_back(asio::ip::make_address(url.host, ec), url.port);
    } else {
      tcp::resolver resolver(ioex);
      st.resolver = &resolver;
      auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                             asio::as_tuple(asio::use_awaitable));
      st.resolver = nullptr;
      if (rec) co_return base::Fail(fmt::format("lookup {}: {}", url.host, rec.message()), base::ErrorKind::IO);
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty()) co_return base::Fail(fmt::format("lookup {}: no address", url.host), base::ErrorKind::IO);
    }
    st.sock = &c->sock;
    auto [cec, ep] = co_await asio::async_connect(c->sock, endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      st.sock = nullptr;
      co_return base::Fail(fmt::format("connect to {}: {}", url.hostPort, cec.message()), base::ErrorKind::IO);
    }
    c->sock.set_option(tcp::no_delay(true), ec);
    c->sock.set_option(asio::socket_base::keep_alive(true), ec);
    if (!url.tls) co_return c;

    c->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(c->sock), tlsCtx_);
    st.sock = &c->tls->next_layer();
    SSL* s = c->tls->native_handle();
    if (!url.literal) SSL_set_tlsext_host_name(s, url.host.c_str());
    if (opts_.verifyTLS) {
      if (url.literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str());
      } else {
        SSL_set1_host(s, url.host.c_str());
      }
    }
    auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      st.sock = nullptr;
      std::string why = describe(hec);
      if (long v = SSL_get_verify_result(s); v != X509_V_OK && opts_.verifyTLS) {
        why = fmt::format("TLS: certificate verify failed: {}", X509_verify_cert_error_string(v));
      }
      co_return base::Fail(why, base::ErrorKind::IO);
    }
    co_return c;
  }

  // Sends the request on `s` and reads the answer into `res`.
  template <class Stream>
  asio::awaitable<exchangeOutcome> exchange(Stream& s, connection& c, ClientRequest& req, const std::string& requestHead,
                                            int64_t length, bool head, std::vector<char>& piece, size_t pieceLen,
                                            ClientResponse& res, callState& st,
                                            std::optional<Clock::time_point> deadline) {
    exchangeOutcome out;
    st.sock = &c.lowest();
    auto ioFail = [&](std::string_view what, const error_code& ec) {
      out.error = base::Error(fmt::format("{}: {}", what, describe(ec)), base::ErrorKind::IO);
    };

    // ---- the request: header, then the body as it arrives
    bool sendFailed = false;
    bool chunked = length < 0;
    if (length == 0) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(requestHead), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ioFail("writing the request", ec);
        co_return out;
      }
    } else {
      bool headSent = false;
      int64_t left = length;
      bool ended = false;
      if (piece.empty()) piece.resize(kBodyPiece);
      for (;;) {
        size_t n = pieceLen;
        pieceLen = 0;
        if (n == 0 && !ended) {
          size_t want = chunked ? piece.size() : static_cast<size_t>(std::min<int64_t>(left, piece.size()));
          if (want > 0) {
            std::span<char> into(piece.data(), want);
            base::Result<size_t> r = 0;
            if (deadline) {
              // The browser may be slower than the time limit allows.
              asio::steady_timer wait(co_await asio::this_coro::executor, *deadline);
              auto first = co_await (req.body->read(into) || wait.async_wait(asio::use_awaitable));
              if (first.index() == 1) {
                st.timedOut = true;
                co_return out;
              }
              r = std::get<0>(std::move(first));
            } else {
              r = co_await req.body->read(into);
            }
            if (!r) {
              out.bodyFailed = true;
              out.error = r.error();
              co_return out;
            }
            n = *r;
            if (n == 0 && !chunked) {
              out.bodyFailed = true;
              out.error = base::Error(fmt::format("the body ended {} bytes short of its length", left),
                                      base::ErrorKind::Invalid);
              co_return out;
            }
          }
          if (n == 0) ended = true;
        }
        if (!chunked) left -= static_cast<int64_t>(n);
        char size[24];
        size_t sizeLen = 0;
        if (chunked) {
          auto r = n > 0 ? fmt::format_to_n(size, sizeof size, "{:x}\r\n", n) : fmt::format_to_n(size, sizeof size, "0\r\n\r\n");
          sizeLen = r.size;
        }
        std::array<asio::const_buffer, 4> bufs{
            asio::buffer(headSent ? std::string_view{} : std::string_view(requestHead)),
            asio::buffer(size, sizeLen),
            asio::buffer(piece.data(), n),
            asio::buffer(chunked && n > 0 ? "\r\n" : "", chunked && n > 0 ? 2 : 0),
        };
        headSent = true;
        auto [ec, w] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          // The backend may have answered and closed early (a refusal of the
          // body): its answer is still worth reading.
          ioFail("writing the request", ec);
          sendFailed = true;
          break;
        }
        if (chunked ? ended : left == 0) break;
      }
    }

    // ---- the answer
    std::optional<responseParser> p;
    p.emplace(res, head);
    if (!c.rbuf || c.rcap != kReadBlock) {
      c.rbuf = std::make_unique_for_overwrite<char[]>(kReadBlock);
      c.rcap = kReadBlock;
    }
    size_t beg = 0, end = 0;
    bool eof = false;
    for (;;) {
      error_code pec;
      if (beg < end) {
        size_t used = p->put(asio::buffer(c.rbuf.get() + beg, end - beg), pec);
        beg += used;
        if (beg == end) beg = end = 0;
        if (pec == beast::http::error::need_more) {
          pec = {};
        } else if (pec) {
          out.error = base::Error(fmt::format("malformed answer: {}", pec.message()), base::ErrorKind::IO);
          co_return out;
        }
        if (p->is_header_done()) out.gotAnswerHeader = res.status >= 200 || res.status == 101;
        if (p->is_done()) {
          if (res.status >= 100 && res.status < 200 && res.status != 101) {
            p.emplace(res, head);  // an interim answer: the real one follows
            out.gotAnswerHeader = false;
            continue;
          }
          out.ok = true;
          out.keepAlive = !sendFailed && !eof && p->keep_alive() && beg == end;
          co_return out;
        }
        if (used > 0 && beg < end) continue;  // more of it to parse
      }
      if (eof) {
        // The rest is parsed: the end of the stream may end the answer (a
        // body that runs until the close).
        p->put_eof(pec);
        if (!pec && p->is_done() && res.status >= 200) {
          out.ok = true;
          co_return out;
        }
        if (!out.error) out.error = base::Error("connection closed before the answer was complete", base::ErrorKind::IO);
        co_return out;
      }
      if (end == c.rcap) {
        if (beg > 0) {
          std::memmove(c.rbuf.get(), c.rbuf.get() + beg, end - beg);
          end -= beg;
          beg = 0;
        } else if (c.rcap < kHeaderLimit + kReadBlock) {
          auto bigger = std::make_unique_for_overwrite<char[]>(c.rcap * 2);
          std::memcpy(bigger.get(), c.rbuf.get(), end);
          c.rbuf = std::move(bigger);
          c.rcap *= 2;
        } else {
          out.error = base::Error("answer header too large", base::ErrorKind::IO);
          co_return out;
        }
      }
      auto [ec, n] = co_await s.async_read_some(asio::buffer(c.rbuf.get() + end, c.rcap - end),
                                                asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        out.gotAnswerByte = true;
        end += n;
      }
      if (ec) {
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          eof = true;
          if (!out.gotAnswerByte) {
            if (!out.error) out.error = base::Error("connection closed before an answer", base::ErrorKind::IO);
            co_return out;
          }
          continue;
        }
        if (!sendFailed || out.gotAnswerByte) ioFail("reading the answer", ec);
        co_return out;
      }
    }
  }

  const ClientOptions opts_;
  const std::function<std::string(const ClientRequest&)> where_;
  ssl::context tlsCtx_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions opts, std::function<std::string(const ClientRequest&)> where) {
  return std::make_shared<asioClient>(opts, std::move(where));
}

}  // namespace http
