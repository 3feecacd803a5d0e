/*
 * Answers every HTTP request with the same prepared bytes, whatever it asked for. The accept loop
 * gives each socket a Connection, which alternates between reading a request and writing the
 * answer until either fails. Pending handlers hold the Connection's shared pointer, so it goes
 * when no operation is left.
 */
#include "MinimalBeastServer.h"

#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, const std::string& a) : socket(std::move(s)), answer(a) {}
  void read() {
    request = {};
    bhttp::async_read(socket, buffer, request, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return;
      net::async_write(self->socket, net::buffer(self->answer), [self](boost::system::error_code written, size_t) {
        if (!written) self->read();
      });
    });
  }
  tcp::socket socket;
  // Refers to the server's answer_, which is declared before io_ and so outlives the handlers.
  const std::string& answer;
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
};

}  // namespace

MinimalBeastServer::MinimalBeastServer(std::string answer, int threads) : answer_(std::move(answer)) {
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Must come before the threads start: run() returns at once when there is no work.
  accept();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

MinimalBeastServer::~MinimalBeastServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

void MinimalBeastServer::accept() {
  // A strand per socket keeps one connection's handlers from running concurrently.
  acceptor_.async_accept(net::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Connection>(std::move(socket), answer_)->read();
    accept();
  });
}
