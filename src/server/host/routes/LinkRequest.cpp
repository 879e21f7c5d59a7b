#include "server/host/http/CapturedTransport.h"
#include "server/host/http/HTTPResponseParser.h"
#include "server/host/http/RequestTarget.h"
#include "server/host/routes/Router.h"

#include <cctype>

namespace kelo::Router {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

HTTPRequest linkRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers, std::string body,
                        std::shared_ptr<const RemoteDevice> device) {
  std::string target = path.rfind('/', 0) == 0 ? path : "/" + path;
  RequestTarget parsed = RequestTarget::parse(target);
  HTTPRequest request;
  request.method = upper(method);
  request.path = std::move(parsed.path);
  request.query = std::move(parsed.query);
  for (auto& [name, value] : headers) request.headers[lower(name)] = value;
  request.body = std::move(body);
  request.remote = std::move(device);
  return request;
}

void answerFailure(Connection& connection, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HTTPError& error) {
    connection.error(error);
  } catch (const std::exception& error) {
    connection.json(500, {{"error", error.what()}});
  } catch (...) {
    connection.json(500, {{"error", "unknown error"}});
  }
}

std::tuple<int, std::map<std::string, std::string>, std::string> call(const HTTPRequest& request) {
  auto transport = std::make_shared<CapturedTransport>();
  {
    Connection connection(transport);
    try {
      handle(request, connection);
    } catch (...) {
      answerFailure(connection, std::current_exception());
    }
  }
  HTTPResponseParser parser;
  std::string body = parser.feed(transport->written());
  return {parser.status.value_or(500), parser.headers, body};
}

}  // namespace kelo::Router
