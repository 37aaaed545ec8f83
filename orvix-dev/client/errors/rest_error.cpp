/*
 * Turns failures raised during a REST attempt into a RestError and renders that error, and the
 * request-hook error, as text. A failure enters through RestError::from_general_error, which
 * unwraps the general error by the type it holds and sends an HTTP client error through
 * from_http_error, so that one raised directly and one raised under a hook are sorted alike. The
 * alternative a RestError holds then decides what status and is_transient answer and which text
 * display and debug build.
 */
#include "orvix-dev/client/errors/rest_error.h"

#include "orvix-dev/client/errors/debug_text.h"
#include "orvix-dev/client/errors/validation_report.h"
#include "platform/overloaded.h"

namespace orvix_dev::client {

namespace {

using orvix::platform::Overloaded;

// Status 404 with body "gone" gives "http 404: gone"; an empty body still leaves the colon and
// space.
std::string status_text(std::uint16_t status, const std::string& body) { return "http " + std::to_string(status) + ": " + body; }

std::string status_debug(std::string_view name, std::uint16_t status, const std::string& body) {
  return debug_text::DebugRecord(name).field("status", std::to_string(status)).field("body", debug_text::quoted(body)).finish();
}

// Builder and decode failures become Client, which is_transient reports as false; other kinds
// become Transport, where a connection failure or time-out counts as transient.
RestError from_http_error(HttpError error) {
  if (error.kind() == HttpError::Kind::Builder || error.kind() == HttpError::Kind::Decode) {
    return RestError::Client{GeneralError::wrap(std::move(error))};
  }
  return RestError::Transport{std::move(error)};
}

}  // namespace

std::string RequestHookError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value_);
}

std::vector<std::string> RequestHookError::cause_texts() const {
  return std::visit([](const auto& e) { return e.cause_texts(); }, value_);
}

std::string RequestHookError::debug() const {
  return std::visit(Overloaded{
                        [](const HttpError& e) { return debug_text::debug_tuple("Http", e.debug()); },
                        [](const GeneralError& e) { return debug_text::debug_tuple("Hook", e.debug()); },
                    },
                    value_);
}

RestError RestError::from_general_error(GeneralError error) {
  // The report stays inside its general error, because display prints that error's full_text for
  // InvalidRequest.
  if (error.is<ValidationReport>()) return InvalidRequest{std::move(error)};
  // The result of take is dereferenced without a test of its own, relying on the is check in the
  // same line.
  if (error.is<HttpError>()) return from_http_error(*std::move(error).take<HttpError>());
  if (error.is<RequestHookError>()) {
    // Two layers come off here: the hook error out of the general error, then the variant out of
    // the hook error.
    auto inner = std::move(*std::move(error).take<RequestHookError>()).take();
    if (auto* http = std::get_if<HttpError>(&inner)) return from_http_error(std::move(*http));
    // A hook's general error is not classified again, so one that itself wraps an HttpError still
    // ends as Client.
    return Client{std::move(std::get<GeneralError>(inner))};
  }
  return Client{std::move(error)};
}

std::uint16_t RestError::status() const {
  if (const auto* e = get<ClientError>()) return e->status;
  if (const auto* e = get<ServerError>()) return e->status;
  return 0;
}

bool RestError::is_transient() const {
  if (const auto* e = get<ClientError>()) return e->status == 408 || e->status == 429;
  // Both bounds are inclusive: 503 passes, while 500, 501 and 505 are not transient.
  if (const auto* e = get<ServerError>()) return e->status >= 502 && e->status <= 504;
  if (const auto* e = get<Transport>()) return e->error.is_connect() || e->error.is_timeout();
  return false;
}

std::string RestError::display() const {
  // The lambda is picked by the held type, so a new alternative in Variant needs a lambda both
  // here and in debug.
  return std::visit(Overloaded{
                        [](const ClientError& e) { return status_text(e.status, e.body); },
                        [](const ServerError& e) { return status_text(e.status, e.body); },
                        [](const UnexpectedResponse&) { return std::string("unexpected REST response status"); },
                        [](const InvalidRequest& e) { return e.error.full_text(); },
                        [](const Transport& e) { return e.error.display(); },
                        [](const Client& e) { return e.error.display(); },
                    },
                    value_);
}

std::string RestError::debug() const {
  return std::visit(Overloaded{
                        [](const ClientError& e) { return status_debug("ClientError", e.status, e.body); },
                        [](const ServerError& e) { return status_debug("ServerError", e.status, e.body); },
                        [](const UnexpectedResponse&) { return std::string("UnexpectedResponse"); },
                        [](const InvalidRequest& e) { return debug_text::debug_tuple("InvalidRequest", e.error.debug()); },
                        [](const Transport& e) { return debug_text::debug_tuple("Transport", e.error.debug()); },
                        [](const Client& e) { return debug_text::debug_tuple("Client", e.error.debug()); },
                    },
                    value_);
}

}  // namespace orvix_dev::client
