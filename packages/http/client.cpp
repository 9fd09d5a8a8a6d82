/*
 * Runs HTTP requests through a libcurl loaded at run time with dlopen and resolved once into a
 * table of function pointers. Each request builds its own easy and multi handle and points curl's
 * header, body and progress callbacks at a stack Transfer that gathers the response and enforces
 * the header cap, body cap and stall limit. perform drives the transfer in its own poll loop over
 * the sockets and timer that curl reports through Watched, plus a wakeup descriptor that
 * cancellation signals. Shared holds a curl share handle guarded by per-kind mutexes, so
 * concurrent requests reuse connections, DNS answers and TLS sessions. After the loop the error is
 * chosen in a fixed order: cancellation, stall, callback stop, context deadline, timeout, then
 * curl's own error.
 */
#include "packages/http/client.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "packages/core/duration.h"
#include "packages/core/text.h"
#include "packages/core/wakeup.h"

namespace calvex::http {
namespace {

// Headers of one answer are small; a peer sending more is broken or hostile.
constexpr size_t kMaxHeaderBytes = 256 << 10;

// libcurl and the libraries it pulls in take longer to load than the rest
// of the agent together; commands that make no HTTP request (`agent ctl`,
// `agent status`) should not pay for that, so it is loaded on first use.
struct CurlAPI {
// Each member is a null pointer typed exactly as the matching curl function, so calls through the
// table keep the real signatures.
#define CALVEX_CURL_FN(name) decltype(&::curl_##name) name = nullptr;
  CALVEX_CURL_FN(easy_cleanup)
  CALVEX_CURL_FN(easy_getinfo)
  CALVEX_CURL_FN(easy_init)
  CALVEX_CURL_FN(easy_setopt)
  CALVEX_CURL_FN(easy_strerror)
  CALVEX_CURL_FN(global_init)
  CALVEX_CURL_FN(multi_add_handle)
  CALVEX_CURL_FN(multi_cleanup)
  CALVEX_CURL_FN(multi_info_read)
  CALVEX_CURL_FN(multi_init)
  CALVEX_CURL_FN(multi_remove_handle)
  CALVEX_CURL_FN(multi_setopt)
  CALVEX_CURL_FN(multi_socket_action)
  CALVEX_CURL_FN(share_cleanup)
  CALVEX_CURL_FN(share_init)
  CALVEX_CURL_FN(share_setopt)
  CALVEX_CURL_FN(slist_append)
  CALVEX_CURL_FN(slist_free_all)
#undef CALVEX_CURL_FN
};

// Set only after every symbol resolved and global_init ran; while null, apiError holds the reason.
// Both are written once, under globalInit's call_once.
const CurlAPI* api = nullptr;
std::string apiError;

void loadAPI() {
#ifdef __APPLE__
  // The versioned runtime name is tried first, then the bare development name.
  const char* names[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
  const char* names[] = {"libcurl.so.4", "libcurl.so"};
#endif
  void* h = nullptr;
  for (const char* n : names) {
    // RTLD_NOW binds all symbols at load time, so a broken library fails here, and RTLD_LOCAL
    // keeps its symbols out of the global namespace.
    if ((h = ::dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
  }
  if (!h) {
    const char* e = ::dlerror();
    apiError = fmt::format("http: cannot load libcurl: {}", e ? e : "not found");
    return;
  }
  // Static so the table outlives this function and api can point at it.
  static CurlAPI a;
  bool complete = true;
  auto sym = [&](auto& fn, const char* name) {
    // dlsym returns void*, which is cast to the member's own function-pointer type.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (!fn) complete = false;
  };
#define CALVEX_CURL_SYM(name) sym(a.name, "curl_" #name);
  CALVEX_CURL_SYM(easy_cleanup)
  CALVEX_CURL_SYM(easy_getinfo)
  CALVEX_CURL_SYM(easy_init)
  CALVEX_CURL_SYM(easy_setopt)
  CALVEX_CURL_SYM(easy_strerror)
  CALVEX_CURL_SYM(global_init)
  CALVEX_CURL_SYM(multi_add_handle)
  CALVEX_CURL_SYM(multi_cleanup)
  CALVEX_CURL_SYM(multi_info_read)
  CALVEX_CURL_SYM(multi_init)
  CALVEX_CURL_SYM(multi_remove_handle)
  CALVEX_CURL_SYM(multi_setopt)
  CALVEX_CURL_SYM(multi_socket_action)
  CALVEX_CURL_SYM(share_cleanup)
  CALVEX_CURL_SYM(share_init)
  CALVEX_CURL_SYM(share_setopt)
  CALVEX_CURL_SYM(slist_append)
  CALVEX_CURL_SYM(slist_free_all)
#undef CALVEX_CURL_SYM
  if (!complete) {
    apiError = "http: the libcurl found lacks functions this client needs (7.68 or newer is required)";
    return;
  }
  // Done once, before any handle exists, as libcurl requires of its global setup.
  a.global_init(CURL_GLOBAL_DEFAULT);
  api = &a;
}

void globalInit() {
  static std::once_flag once;
  // Concurrent first Clients load the library once; later calls find api or apiError already set.
  std::call_once(once, loadAPI);
}

// CR and LF are stripped only from the end, where curl's header lines carry their "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer collects; the curl callbacks write here.
struct Transfer {
  // A Transfer lives on perform's stack, and curl's callbacks reach it through the HEADERDATA,
  // WRITEDATA and XFERINFODATA pointers.
  const Context* ctx = nullptr;
  const HeadFunc* onHead = nullptr;
  const BodyFunc* onBody = nullptr;
  const Clock* clock = nullptr;  // set when a stall limit applies
  SteadyTime lastData{};         // when the last byte arrived, on clock
  size_t maxBody = 0;
  CURL* easy = nullptr;
  Response resp;
  size_t headerBytes = 0;
  bool headDone = false;
  std::optional<Error> stop;  // why a callback ended the transfer
  // Set when stop is one of our own limits (not a callback's error).
  bool stopIsLimit = false;

  // Runs at most once: on the first body piece, or after the transfer when no body came. The
  // status is curl's code for the last answer, so onHead sees the final status after redirects.
  Status finishHead() {
    if (headDone) return ok();
    headDone = true;
    long code = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    if (onHead && *onHead) return (*onHead)(resp);
    return ok();
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Any header byte counts as activity for the stall limit.
  if (t->clock) t->lastData = t->clock->steadyNow();
  t->headerBytes += len;
  // headerBytes is never reset, so interim and redirect answers count toward the 256 KiB cap too.
  // Returning less than len makes curl abort the transfer, and stop records why.
  if (t->headerBytes > kMaxHeaderBytes) {
    t->stop = Error("http: response headers too large");
    t->stopIsLimit = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): forget the last one's headers.
    t->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends a block, are dropped; "Content-Length:
  // 42\r\n" becomes {"Content-Length", "42"}.
  if (colon != std::string_view::npos) {
    t->resp.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t onBodyPiece(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->clock) t->lastData = t->clock->steadyNow();
  // A body byte means the final answer's headers are complete, so onHead runs here and can stop
  // the transfer before anything is written.
  if (auto st = t->finishHead(); !st) {
    t->stop = st.error();
    return 0;
  }
  std::string_view piece(data, len);
  if (t->onBody) {
    if (auto st = (*t->onBody)(piece); !st) {
      t->stop = st.error();
      return 0;
    }
    // Time the caller spends on a piece (hashing what a resume keeps, say)
    // is not the server going quiet.
    if (t->clock) t->lastData = t->clock->steadyNow();
    return len;
  }
  // Checked before appending, so a body exactly maxBody long is kept; with 10 bytes of room, a
  // 20-byte piece fails. A streamed body has no cap.
  if (t->resp.body.size() + len > t->maxBody) {
    t->stop = Error(kErrBodyTooLarge, fmt::format("http: response body larger than {} bytes", t->maxBody));
    t->stopIsLimit = true;
    return 0;
  }
  t->resp.body.append(piece);
  return len;
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, so cancellation also ends
// work that curl does between socket events.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

// These call through the loaded table; perform creates handles only when api is set.
struct EasyDeleter {
  void operator()(CURL* e) const { api->easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { api->multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// The sockets and the timer curl asks one transfer's loop to watch. The
// loop waits for them itself and tells curl which socket is ready, so curl
// reads it without first polling it again (multi_perform does, on every
// call).
struct Watched {
  struct Sock {
    curl_socket_t fd;
    short events;
  };
  std::vector<Sock> socks;
  std::optional<SteadyTime> due;  // when curl wants its timer run
  const Clock* clock = nullptr;

  // curl calls this as it starts, changes or drops interest in a socket, and socks mirrors that.
  // CURL_POLL_INOUT sets both POLLIN and POLLOUT.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* w = static_cast<Watched*>(user);
    auto it = std::find_if(w->socks.begin(), w->socks.end(), [fd](const Sock& s) { return s.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != w->socks.end()) w->socks.erase(it);
      return 0;
    }
    short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (it == w->socks.end()) {
      w->socks.push_back({fd, events});
    } else {
      it->events = events;
    }
    return 0;
  }
  // -1 cancels the timer; 0 sets due to now, so the loop's next pass runs it.
  static int onTimer(CURLM*, long ms, void* user) {
    auto* w = static_cast<Watched*>(user);
    if (ms < 0) {
      w->due.reset();
    } else {
      w->due = w->clock->steadyNow() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
};

// Whole seconds print as "15s"; anything else prints in milliseconds, so 1.5 s becomes "1500ms".
std::string fmtDuration(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

// A linear scan that returns the first match as a view into headers, valid while they live.
std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

std::string redactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(userinfo.substr(0, colon));
  out.append(":xxxxx");
  out.append(url.substr(start + at));
  return out;
}

// Connections, DNS answers and TLS sessions shared by a client's requests.
struct Client::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared curl data, indexed by curl's lock enum; curl locks and unlocks
  // through the functions set below whenever a request touches that data.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    // Without the library, share stays null and perform fails before using it.
    if (!api) return;
    share = api->share_init();
    // The unary plus turns the captureless lambda into a plain function pointer, which curl's
    // variadic setopt needs.
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Shared*>(u)->locks[d].lock();
    });
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Shared*>(u)->locks[d].unlock();
    });
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (api) api->share_cleanup(share);
  }
};

Client::Client(Options opts) : opts_(std::move(opts)) {
  globalInit();
  // globalInit has to come first, because Shared's constructor checks api.
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  return perform(ctx, req, nullptr, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const HeadFunc& onHead,
                                const BodyFunc& onBody) const {
  return perform(ctx, req, &onHead, &onBody);
}

Result<Response> Client::perform(const Context& ctx, const Request& req, const HeadFunc* onHead,
                                 const BodyFunc* onBody) const {
  // Built only when an error needs it, with any password hidden.
  auto what = [&] { return fmt::format("{} \"{}\"", req.method, redactURL(req.url)); };
  if (ctx.done()) return fail(ctx.err().wrap(what()));
  if (!api) return fail(Error(apiError).wrap(what()));

  // Each call owns its handles, so concurrent requests share only the share handle.
  std::unique_ptr<CURL, EasyDeleter> easy(api->easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(api->multi_init());
  if (!easy || !multi) return fail(Error(what() + ": cannot create a transfer"));
  CURL* e = easy.get();

  Transfer t;
  t.ctx = &ctx;
  t.onHead = onHead;
  t.onBody = onBody;
  t.maxBody = opts_.maxBodyBytes;
  t.easy = e;
  const Duration stall = opts_.stallLimit;
  // t.clock also signals that a stall limit applies; lastData starts now, so slow connecting
  // counts against the limit.
  if (stall > Duration::zero()) {
    t.clock = opts_.clock ? opts_.clock : &realClock();
    t.lastData = t.clock->steadyNow();
  }

  // curl writes its message here; the buffer stays valid because it outlives the transfer within
  // this call.
  char errbuf[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals, such as alarms for name lookup timeouts, in a threaded process.
  api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(e, CURLOPT_SHARE, shared_->share);
  api->easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed, for the first URL and for every redirect.
  api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts_.followRedirects) {
    api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(e, CURLOPT_MAXREDIRS, opts_.maxRedirects);
  }
  if (!opts_.userAgent.empty()) api->easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (!opts_.caFile.empty()) api->easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  // An empty string asks curl to offer every encoding it supports and to decode the answer.
  if (opts_.compressed) api->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // whatever the library can decode

  // The overall limit: the client's, or the context's deadline when sooner.
  std::optional<Duration> limit;
  // Records whether the context supplied the limit, so a curl timeout can become a deadline error.
  // With a 15 s client timeout and 4 s left on the context, the limit is 4 s and ctxLimit is true.
  bool ctxLimit = false;
  if (opts_.timeout > Duration::zero()) limit = opts_.timeout;
  if (auto rem = ctx.remaining(); rem && (!limit || *rem < *limit)) {
    limit = *rem;
    ctxLimit = true;
  }
  if (limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
    // Raised to at least 1 ms because curl treats 0 as no limit, so 0.4 ms left becomes 1 ms.
    api->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms < 1 ? 1 : ms));
  }

  if (req.method == "HEAD") {
    api->easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    api->easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    api->easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // POST and PUT always get a body, even an empty one, so the request carries its length; curl
  // reads req.body in place during this call.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    api->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api->easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  std::string range;
  if (req.rangeFrom) {
    // rangeFrom 1000 becomes "1000-", which curl sends as "Range: bytes=1000-".
    range = fmt::format("{}-", *req.rangeFrom);
    api->easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }

  // An empty "Expect:" stops curl adding that header to bodies; each caller header follows as
  // "Name: value".
  curl_slist* list = api->slist_append(nullptr, "Expect:");  // no 100-continue round trip
  for (const auto& h : req.headers) {
    list = api->slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  api->easy_setopt(e, CURLOPT_HTTPHEADER, list);

  api->easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  api->easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyPiece);
  api->easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off unless enabled, and onProgress needs them to notice cancellation.
  api->easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  api->easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLM* m = multi.get();
  Watched watched;
  // Held to the real clock even when opts_.clock is set, because curl's timer delays are real
  // time; only the stall check uses opts_.clock.
  watched.clock = &realClock();  // curl times its own timers on the real clock
  api->multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Watched::onSocket);
  api->multi_setopt(m, CURLMOPT_SOCKETDATA, &watched);
  api->multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Watched::onTimer);
  api->multi_setopt(m, CURLMOPT_TIMERDATA, &watched);
  // Cancellation wakes the wait below at once instead of at the next poll.
  auto wakeup = Wakeup::open();
  if (!wakeup) return fail(wakeup.error().wrap(what()));
  const int wakeFd = wakeup->fd();
  // The callback signals the wakeup, which is polled with curl's sockets, so poll returns at once.
  auto wake = ctx.onCancel([&w = *wakeup] { w.signal(); });
  api->multi_add_handle(m, e);  // sets curl's timer to start the transfer

  CURLcode result = CURLE_OK;
  bool stalled = false;
  // With a stall limit the loop looks at the clock more often than curl's
  // own idle wake-ups would.
  const auto pollLimit = std::chrono::milliseconds(t.clock ? 250 : 1000);
  std::vector<pollfd> fds;
  for (;;) {
    int running = 1;
    CURLMcode mc = CURLM_OK;
    // Runs curl's timer once due; on the first pass this starts the transfer that add_handle
    // scheduled.
    if (watched.due && *watched.due <= watched.clock->steadyNow()) {
      watched.due.reset();
      mc = api->multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // fds holds the previous poll's results and is empty on the first pass. The wakeup descriptor
    // and idle sockets are skipped, and the first multi error stops the loop.
    for (const auto& p : fds) {
      if (mc != CURLM_OK || p.fd == wakeFd || p.revents == 0) continue;
      // POLLERR, POLLHUP and POLLNVAL become CURL_CSELECT_ERR, so curl notices a dead connection.
      int mask = ((p.revents & POLLIN) ? CURL_CSELECT_IN : 0) | ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                 ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
      mc = api->multi_socket_action(m, p.fd, mask, &running);
    }
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    // Drains every queued message; a DONE message carries the transfer's final code.
    while (CURLMsg* msg = api->multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    // Checked after curl's progress, so a transfer that completed in this pass is not reported as
    // cancelled.
    if (ctx.done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // With a 30 s limit and the last byte at 100 s, a check at 130.1 s ends the transfer.
    if (t.clock && t.clock->steadyNow() - t.lastData >= stall) {
      stalled = true;
      break;
    }
    fds.clear();
    // Rebuilt from curl's current interest, with the wakeup descriptor last.
    for (const auto& sk : watched.socks) fds.push_back({sk.fd, sk.events, 0});
    fds.push_back({wakeFd, POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pollLimit);
    if (watched.due) {
      auto left = *watched.due - watched.clock->steadyNow();
      // Rounded up: waking a little early would only spin until the timer is due.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      // A due time already past gives 0, a non-blocking poll; a distant one is capped at
      // pollLimit; 0.3 ms left rounds up to 1 ms.
      wait = std::clamp(ms, std::chrono::milliseconds(0), wait);
    }
    // An interrupted poll just runs the loop again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // Dropping the cancel hook here means no signal can reach the wakeup after it is gone.
  wake.reset();
  api->multi_remove_handle(m, e);
  // watched goes before the multi handle does.
  api->multi_setopt(m, CURLMOPT_SOCKETFUNCTION, nullptr);
  api->multi_setopt(m, CURLMOPT_TIMERFUNCTION, nullptr);

  // Cancellation is checked first, because it also produces curl's abort code.
  if (result != CURLE_OK && ctx.done()) return fail(ctx.err().wrap(what()));
  if (stalled) return fail(Error(kErrStalled, fmt::format("{}: stalled for {}", what(), formatDuration(stall))));
  // A stop is checked before the timeout checks, because a callback's abort reaches curl as a
  // write error.
  if (t.stop) {
    // Our own limits name the request; a callback's error passes unchanged
    // so callers can recognise it.
    if (t.stopIsLimit) return fail(t.stop->wrap(what()));
    return fail(*t.stop);
  }
  // When the context's deadline set the limit, its expiry reads as a deadline error instead of a
  // client timeout.
  if (result == CURLE_OPERATION_TIMEDOUT && ctxLimit) {
    return fail(Error(kErrDeadlineExceeded).wrap(what()));
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error(kErrTimeout, fmt::format("{}: request timed out after {}", what(),
                                            limit ? fmtDuration(*limit) : std::string("?"))));
  }
  if (result != CURLE_OK) {
    // curl's buffer text is more specific than the generic message for the code.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(api->easy_strerror(result));
    return fail(errorf("{}: {}", what(), detail));
  }
  // An answer with no body, such as HEAD or 204, never reached onBodyPiece, so here the status is
  // set and onHead called.
  if (auto st = t.finishHead(); !st) return fail(st.error());
  return std::move(t.resp);
}

}  // namespace calvex::http
