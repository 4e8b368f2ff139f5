/*
 * Resolves names under a deadline and prepares verified TLS for clients. resolve_until races a
 * lookup against a timer set to the deadline: the lookup's handler stores its answer in a shared
 * record and cancels the timer, and the waiting coroutine then reads that record. The OpenSSL
 * helpers each take one error from the thread's queue and clear the rest, so no stale error
 * reaches a later check.
 */
#include "audio/stt/network.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlevo::audio {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Shared between the lookup's handler and the waiting coroutine, so that a lookup that
// outlives the wait finds it still there.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& executor)
      : resolver(executor), wake(executor) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  Resolved result;
};

std::string openssl_error_text(std::string_view what) {
  // Takes the earliest queued error and drops any others, so a later failure is not blamed on
  // them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

error_code last_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue still yields a failure.
  if (code == 0)
    return asio::error::invalid_argument;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

asio::awaitable<Resolved> resolve_until(std::string host, std::string port, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<PendingLookup>(executor);
  // Bound to the coroutine's executor, a strand, so the handler and the waiter never touch the
  // record at once, and the handler cannot cancel the timer before the wait has begun.
  lookup->resolver.async_resolve(
      host, port, asio::bind_executor(executor, [lookup](error_code error, auto endpoints) {
        lookup->done = true;
        lookup->result = {error, std::move(endpoints)};
        lookup->wake.cancel();
      }));

  // Ends when the lookup cancels it, at the deadline, or on the caller's cancellation.
  lookup->wake.expires_at(deadline);
  co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // Done means the handler has run, so its answer is returned.
  if (lookup->done)
    co_return std::move(lookup->result);
  // The handler holds its own copy of the pointer, so a late answer lands in the record and goes
  // unread.
  lookup->resolver.cancel();
  // The caller's cancellation reports operation_aborted; otherwise the deadline passed.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  co_return Resolved{cancelled != asio::cancellation_type::none ? asio::error::operation_aborted
                                                                : asio::error::timed_out,
                     {}};
}

Expected<std::unique_ptr<asio::ssl::context>> make_verifying_tls_context() {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code error;
  context->set_default_verify_paths(error);
  if (error)
    return fail("cannot load the trusted certificates: " + error.message());
  context->set_verify_mode(asio::ssl::verify_peer, error);
  if (error)
    return fail("cannot enable certificate checks: " + error.message());
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
    return fail(openssl_error_text("cannot require TLS 1.2"));
  return context;
}

error_code expect_server_identity(SSL* ssl, const std::string& host) {
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  // A literal address is checked against the certificate's address entries, and no server name is
  // sent for it.
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return last_openssl_error();
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return last_openssl_error();
  // Refuses wildcards that cover only part of a label.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1)
    return last_openssl_error();
  return {};
}

}  // namespace parlevo::audio
