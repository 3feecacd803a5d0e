#pragma once
// The socket under a server websocket stream. It hands Beast first the bytes that came in behind the
// upgrade request (read already with the request head), and it sees every frame header go by, empty
// data frames too, which Beast's reads pass over without a word: a client that floods them would
// otherwise cost the server a core for nothing.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/http/WebSocketFrameCounter.h"

namespace brelvox {

class WebSocketTransport {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  WebSocketTransport(socket_type socket, std::string early) : socket_(std::move(socket)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  const socket_type& next_layer() const { return socket_; }

  // Called on the connection's strand with the data frames whose headers a read brought in.
  void onDataFrames(std::function<void(int frames)> callback) { onDataFrames_ = std::move(callback); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (!early_.empty()) {
      size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(early_));
      count(buffers, n);
      early_.erase(0, n);
      boost::asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler), n]() mutable {
        handler(boost::system::error_code(), n);
      });
      return;
    }
    socket_.async_read_some(buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                                         boost::system::error_code ec, size_t n) mutable {
      count(buffers, n);
      handler(ec, n);
    });
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class MutableBuffers>
  void count(const MutableBuffers& buffers, size_t n) {
    int frames = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      size_t k = std::min(n, b.size());
      frames += counter_.feed(static_cast<const unsigned char*>(b.data()), k);
      n -= k;
    }
    if (frames > 0 && onDataFrames_) onDataFrames_(frames);
  }

  socket_type socket_;
  std::string early_;
  WebSocketFrameCounter counter_;
  std::function<void(int)> onDataFrames_;
};

// Beast ends a websocket through these, found by argument-dependent lookup.
inline void teardown(boost::beast::role_type role, WebSocketTransport& transport, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, transport.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WebSocketTransport& transport, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, transport.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace brelvox
