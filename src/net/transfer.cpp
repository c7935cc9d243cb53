#include "net/transfer.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::net {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t MAX_RESTING = 32;
constexpr std::chrono::seconds MAX_REST(90);
constexpr long SOCKET_BUFFER_SIZE = 64 << 10;
// More than this between two reads can only be a decompression bomb.
constexpr std::size_t MAX_UNREAD = 64 << 20;
constexpr std::size_t MAX_HEADERS = 1000;

std::string first_variable(const Environment& environment,
                           std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (const auto value = environment.non_empty(name)) return std::string(*value);
  }
  return {};
}

std::string proxy_for(const Url& url, const Environment& environment) {
  const bool secure = url.scheme == "https";
  return first_variable(
      environment, {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : "HTTP_PROXY",
                    "all_proxy", "ALL_PROXY"});
}

// A bare "Name:" tells libcurl to leave out a header of its own; "Name;" sends an empty one.
std::vector<std::string> header_lines(const HttpRequest& request) {
  std::vector<std::string> lines = {"Expect:"};
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    lines.push_back(is_blank(value) ? name + ";" : fmt::format("{}: {}", name, value));
    has_type |= equals_ignore_ascii_case(name, "content-type");
  }
  if (!has_type) lines.emplace_back("Content-Type:");
  return lines;
}

Error head_too_large() { return Error("the response header is too large", ErrorKind::TooLarge); }

}  // namespace

struct Transfer::FreeList {
  static FreeList& instance() {
    static auto& list = *new FreeList;
    return list;
  }

  const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> resting;  // Guarded by mutex. The newest is first.
};

Result<std::unique_ptr<Transfer>> Transfer::borrow(const Url& url) {
  FreeList& list = FreeList::instance();
  std::unique_ptr<Transfer> transfer;
  {
    const std::lock_guard lock(list.mutex);
    const auto found = std::ranges::find_if(
        list.resting, [&](const auto& each) { return each->origin_.same_origin(url); });
    if (found != list.resting.end()) {
      transfer = std::move(*found);
      list.resting.erase(found);
    }
  }
  if (!transfer) transfer.reset(new Transfer);
  if (list.initialized != CURLE_OK || !transfer->multi_ || !transfer->easy_) {
    return fail("Failed to build HTTP client: libcurl could not be set up");
  }
  transfer->origin_ = {.scheme = url.scheme, .host = url.host, .port = url.port};
  return transfer;
}

void Transfer::give_back(std::unique_ptr<Transfer> transfer) {
  if (!transfer->exchange_.end_expected || transfer->exchange_.outcome) transfer->end_exchange();
  const Instant now = Clock::system().now();
  transfer->resting_since_ = now;

  std::vector<std::unique_ptr<Transfer>> surplus;  // Closed after the lock is released.
  FreeList& list = FreeList::instance();
  const std::lock_guard lock(list.mutex);
  list.resting.push_front(std::move(transfer));
  while (list.resting.size() > MAX_RESTING ||
         now - list.resting.back()->resting_since_ > MAX_REST) {
    surplus.push_back(std::move(list.resting.back()));
    list.resting.pop_back();
  }
}

Transfer::~Transfer() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

template <class Predicate>
Result<void> Transfer::drive(const Context& context, Predicate ready) {
  const std::stop_callback wake(context.stop_token(), [this] { curl_multi_wakeup(multi_); });
  for (;;) {
    TRY(context.check());
    if (!ready()) advance();
    const Instant now = context.now();
    if (std::exchange(exchange_.heard, false)) exchange_.last_heard = now;
    const auto deadline = next_deadline();
    if (!exchange_.outcome && deadline && now >= *deadline) {
      exchange_.outcome = CURLE_OPERATION_TIMEDOUT;
    }
    if (ready() || exchange_.outcome) return {};

    Duration wait = std::min<Duration>(context.remaining().value_or(MAX_REST), MAX_REST);
    if (deadline) wait = std::min(wait, *deadline - now);
    curl_multi_poll(multi_, nullptr, 0,
                    static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()), nullptr);
  }
}

Result<void> Transfer::start(std::shared_ptr<const HttpRequest> request, const Url& url,
                             std::optional<Instant> deadline, const Context& context) {
  end_exchange();
  exchange_.request = std::move(request);
  exchange_.url = url.str();
  exchange_.deadline = deadline;
  exchange_.last_heard = context.now();
  set_transport_options(url, context.environment());
  set_request_options(*exchange_.request);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) exchange_.outcome = CURLE_FAILED_INIT;

  TRY(drive(context, [&] { return exchange_.status != 0; }));
  if (exchange_.status != 0) return {};
  Error unanswered =
      failure().prefixed(fmt::format("error sending request for url ({})", url.redacted()));
  return fail(unanswered.is(ErrorKind::Other) ? unanswered.with_kind(ErrorKind::Unreachable)
                                              : unanswered);
}

Result<std::string_view> Transfer::read(const Context& context) {
  TRY(drive(context, [&] { return !exchange_.arrived.empty(); }));
  exchange_.delivered.clear();
  std::swap(exchange_.delivered, exchange_.arrived);
  if (exchange_.delivered.empty() && exchange_.outcome != CURLE_OK) {
    return fail(failure().prefixed("error reading response body"));
  }
  return exchange_.delivered;
}

void Transfer::set_transport_options(const Url& url, const Environment& environment) {
  curl_easy_setopt(easy_, CURLOPT_URL, exchange_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Otherwise a cancel would wait for a name lookup that is still running.
  curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(MAX_REST.count()));
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, SOCKET_BUFFER_SIZE);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_.data());
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  // Set even when empty, which keeps libcurl from calling getenv on this thread.
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_for(url, environment).c_str());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY,
                   first_variable(environment, {"no_proxy", "NO_PROXY"}).c_str());
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (const auto file = environment.non_empty("SSL_CERT_FILE")) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, std::string(*file).c_str());
  }
  // The default folder only repeats the default bundle, at twice the cost of a new connection.
  const std::string folder = first_variable(environment, {"SSL_CERT_DIR"});
  curl_easy_setopt(easy_, CURLOPT_CAPATH, folder.empty() ? nullptr : folder.c_str());
}

void Transfer::set_request_options(const HttpRequest& request) {
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOBODY, static_cast<long>(request.method == "HEAD"));
  if (!request.user_agent.empty()) {
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  // libcurl takes a coded stream that stops short of its end for a whole one, so the body is
  // decoded here, where its end can be checked.
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (request.decompress) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, ACCEPTED_ENCODINGS);
  if (request.at_most_once) {
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.connect_timeout) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(whole_ms(*request.connect_timeout)));
  }

  curl_slist* lines = nullptr;
  for (const std::string& line : header_lines(request)) {
    lines = curl_slist_append(lines, line.c_str());
  }
  exchange_.header_lines.reset(lines);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, lines);
}

std::size_t Transfer::on_header(char* bytes, std::size_t, std::size_t size, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  Exchange& exchange = transfer.exchange_;
  exchange.heard = true;
  const bool is_trailer = exchange.status != 0;
  if (is_trailer) return size;

  const std::string_view line = trim({bytes, size});
  if (line.starts_with("HTTP/")) {
    exchange.headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange.headers.push_back({repair_utf8(to_ascii_lower(line.substr(0, colon))),
                                repair_utf8(std::string(trim(line.substr(colon + 1))))});
  } else if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) exchange.status = static_cast<int>(status);
    if (status >= 200 && exchange.request->decompress) {
      // Each line names codings applied after those of the lines before it.
      auto decoder = ContentDecoder::for_encoding(
          combined_header(exchange.headers, "content-encoding").value_or(""));
      if (decoder) {
        exchange.decoder = std::move(*decoder);
      } else {
        exchange.undecodable = std::move(decoder).error();
      }
    }
  }
  if (exchange.headers.size() <= MAX_HEADERS) return size;
  exchange.refusal = head_too_large();
  return CURL_WRITEFUNC_ERROR;
}

std::size_t Transfer::on_body(char* bytes, std::size_t, std::size_t size, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  transfer.exchange_.heard = true;
  auto taken = transfer.take_body({bytes, size});
  if (taken) return size;
  transfer.exchange_.refusal = std::move(taken).error();
  return CURL_WRITEFUNC_ERROR;
}

// Decodes `bytes` onto what has arrived, within the request's limit on the body and the limit on
// what may wait unread, which only a decompression bomb could reach.
Result<void> Transfer::take_body(std::string_view bytes) {
  Exchange& exchange = exchange_;
  const std::size_t before = exchange.arrived.size();
  const std::size_t body_room =
      exchange.request->max_body_bytes.value_or(SIZE_MAX) - exchange.body_bytes;
  const std::size_t limit = before + std::min(body_room, MAX_UNREAD - std::min(MAX_UNREAD, before));
  if (exchange.undecodable) return fail(*exchange.undecodable);
  auto taken = exchange.decoder ? exchange.decoder->decode(bytes, exchange.arrived, limit)
                                : append_within(bytes, exchange.arrived, limit);
  exchange.body_bytes += exchange.arrived.size() - before;
  return taken;
}

void Transfer::advance() {
  if (exchange_.outcome) return;
  int count = 0;
  if (curl_multi_perform(multi_, &count) != CURLM_OK) {
    exchange_.outcome = CURLE_FAILED_INIT;
  } else if (const CURLMsg* message = curl_multi_info_read(multi_, &count)) {
    exchange_.outcome = message->data.result;
    check_body_end();
  }
}

// A proxy that ends a response early keeps its framing intact, and libcurl sees a whole body;
// only the end of its coding can tell. Such a body fails as one shorter than its Content-Length.
void Transfer::check_body_end() {
  if (exchange_.outcome != CURLE_OK || !exchange_.decoder) return;
  if (auto ended = exchange_.decoder->finish(); !ended) {
    exchange_.outcome = CURLE_PARTIAL_FILE;
    exchange_.refusal = Error(fmt::format("connection error: {}", ended.error().message()));
  }
}

std::optional<Instant> Transfer::next_deadline() const {
  const auto& idle_timeout = exchange_.request->idle_timeout;
  if (!idle_timeout) return exchange_.deadline;
  return std::min(exchange_.last_heard + *idle_timeout,
                  exchange_.deadline.value_or(Instant::max()));
}

Error Transfer::failure() const {
  if (exchange_.refusal) return *exchange_.refusal;
  const CURLcode code = exchange_.outcome.value_or(CURLE_FAILED_INIT);
  if (code == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out", ErrorKind::TimedOut);
  // libcurl runs out of its room for a header line of 100 KB, and says nothing more.
  const bool in_head = exchange_.status == 0;
  if (in_head && (code == CURLE_OUT_OF_MEMORY ||
                  std::string_view(error_text_.data()).starts_with("Too large response headers"))) {
    return head_too_large();
  }
  // Callers look for status codes in error texts, so libcurl's details, which hold port numbers
  // and byte counts, are used only where they tell the user what to put right.
  const bool detailed = code == CURLE_PEER_FAILED_VERIFICATION && error_text_.front() != '\0';
  std::string reason = repair_utf8(detailed ? error_text_.data() : curl_easy_strerror(code));
  // The system's reason tells a refused connection from an unreachable network.
  long os_error = 0;
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
    reason += fmt::format(" ({})", std::generic_category().message(static_cast<int>(os_error)));
  }
  return Error(fmt::format("connection error: {}", reason));
}

void Transfer::end_exchange() {
  // libcurl keeps the connection only of a response that it has seen to its end.
  if (exchange_.end_expected) advance();
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_reset(easy_);
  exchange_ = {};
}

}  // namespace zelvane::net
