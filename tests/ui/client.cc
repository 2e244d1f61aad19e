#include "ui/client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tobrinel::ui::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Reply Send(unsigned short port, const std::string& method, const std::string& target,
           const Headers& headers, const std::string& body) {
  Reply r;
  asio::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return r;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(s, req, ec);
  if (ec) return r;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return r;
  r.status = res.result_int();
  for (const auto& f : res) {
    std::string n(f.name_string());
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[n] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

struct Socket::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::~Socket() = default;

bool Socket::Open(unsigned short port, const std::string& host, const Headers& headers) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake(host, "/events", ec);
  return !ec;
}

std::string Socket::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  return ec ? "" : beast::buffers_to_string(buf.data());
}

}  // namespace tobrinel::ui::testing
