/*
 * Runs websocket connections on one Qt thread and lets other threads use them by queueing tasks to
 * it. connect() queues the opening of a socket and then sleeps on the connection's State until the
 * socket's slots, or a shutdown, settle the outcome. Sending, closing and dropping queue a task
 * that carries the connection's id; the task looks the entry up again, so one that arrives after
 * the connection ended finds nothing and does nothing. Core's mutex guards the running thread and
 * the hand-over of tasks, while each State has its own mutex for what waiting callers read.
 * start() must come before connect().
 */
#include "platform/net/WebSocketClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QList>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "platform/Log.h"
#include "platform/threads/QueuedCall.h"

namespace brelvox {

// Shared by the client's thread and the callers' threads. The phase goes from Connecting to Open
// to Ended, or from Connecting to Failed; an opened connection does not become Failed, even when a
// network error ends it.
struct WebSocketConnection::State {
  enum class Phase { Connecting, Open, Failed, Ended };
  mutable std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Connecting;
  bool connectReturned = false;  // onConnect has returned
  std::string failure;
  std::string peer;

  // Overwrites the phase whatever it was, so the caller must know the step is allowed. An empty
  // why keeps the earlier failure text.
  void set(Phase to, std::string why = {}) {
    {
      std::lock_guard lock(mutex);
      phase = to;
      if (!why.empty()) failure = std::move(why);
    }
    changed.notify_all();
  }
};

using Phase = WebSocketConnection::State::Phase;

namespace {

using log::guarded;

// Opcode and length (2 + 8 bytes) and a mask key (4), which a server does not send but may.
constexpr int64_t kMaxFrameHeaderBytes = 14;

}  // namespace

struct WebSocketConnection::Core {
  explicit Core(WebSocketClientOptions o) : options(std::move(o)) {}

  const WebSocketClientOptions options;

  mutable std::mutex mutex;  // running, thread, context
  bool running = false;
  QThread* thread = nullptr;
  QObject* context = nullptr;  // lives on thread; every socket's slots run through it

  // Not reset by stop() or start(), so a leftover id from an earlier run cannot match a newer
  // connection.
  std::atomic<uint64_t> nextId{1};
  std::atomic<int> open{0};

  // Below: touched only on the client's thread.
  struct Entry {
    QUrl url;
    WebSocketConnectionPtr connection;
    WebSocketClientHandlers handlers;
    QWebSocket* socket = nullptr;
    QTimer* idle = nullptr;
    bool opened = false;
    bool dropped = false;  // disconnect() was asked for
    std::string error;     // why the connection failed, when it did
  };
  // An entry holds its connection, and the connection holds this Core, so an entry left here would
  // keep Core alive for good. forget() and shutdownAll() break that circle.
  std::map<uint64_t, std::shared_ptr<Entry>> entries;

  // The lock covers both the check and the queueing, so stop() cannot clear running and discard
  // context between them. True means the task was queued, not that it has had its effect.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (!running) return false;
    postQueued(context, std::move(task));
    return true;
  }

  // Returns a shared pointer by value so that the entry outlives the handler using it, even when a
  // callback in between takes it out of the map.
  std::shared_ptr<Entry> find(uint64_t id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second;
  }

  // Takes the entry out and deletes its socket once control is back in the event loop (never inside
  // one of the socket's own signals).
  void forget(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    entries.erase(id);
    // Cuts every slot that runs through context, so the socket cannot report anything more between
    // now and its queued deletion.
    QObject::disconnect(entry->socket, nullptr, context, nullptr);
    QWebSocket* socket = entry->socket;
    postQueued(context, [socket] { delete socket; });
  }

  void touch(Entry& entry) {
    // Starting a running timer begins its full interval again. There is no timer when the idle
    // time-out is 0.
    if (entry.idle) entry.idle->start();
  }

  void openSocket(const std::shared_ptr<Entry>& entry) {
    uint64_t id = entry->connection->id();
    // context is the socket's parent, so a socket whose queued deletion never ran is deleted along
    // with context.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, context);
    entry->socket = socket;
    // Stored before open(), since the slots connected below find their entry through this map.
    entries[id] = entry;
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(options.maxMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(options.maxMessageBytes));
    // The buffer must hold the largest allowed frame together with its header, or such a frame
    // could never be taken. With the default limit that is 16777216 + 14 = 16777230 bytes.
    socket->setReadBufferSize(options.maxMessageBytes + kMaxFrameHeaderBytes);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (const auto& pem : options.extraCaCertificatesPem)
      tls.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem));
    socket->setSslConfiguration(tls);
    if (options.idleTimeoutMs > 0) {
      // A child of the socket, so it is deleted with it. It stays stopped until connected()
      // touches it; before that, the time-out of connect() applies.
      entry->idle = new QTimer(socket);
      entry->idle->setSingleShot(true);
      entry->idle->setInterval(static_cast<int>(options.idleTimeoutMs));
      QObject::connect(entry->idle, &QTimer::timeout, context, [this, id] { idleExpired(id); });
    }
    QObject::connect(socket, &QWebSocket::connected, context, [this, id] { connected(id); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this, id](const QString& text) { textReceived(id, text); });
    // Binary messages reach no handler; they count only as a sign of life for the idle timer.
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [this, id] { activity(id); });
    QObject::connect(socket, &QWebSocket::pong, context, [this, id] { activity(id); });
    QObject::connect(socket, &QWebSocket::sslErrors, context, [this, id](const QList<QSslError>& errors) {
      if (auto e = find(id)) {
        std::string text = "TLS:";
        for (const auto& error : errors) {
          text += ' ';
          text += error.errorString().toStdString();
          text += ';';
        }
        // Two errors A and B give "TLS: A; B;". failed() keeps a text that is already set, so this
        // detail wins over the socket's general error string.
        e->error = text;
      }
    });
    // Qt 6.4 names this signal error(); later versions also errorOccurred().
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), context,
                     [this, id](QAbstractSocket::SocketError error) { failed(id, error); });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, id] { disconnected(id); });
    socket->open(entry->url);
  }

  void connected(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    auto& state = entry->connection->state();
    bool unwanted = false;
    {
      std::lock_guard lock(state.mutex);
      // Checked under the lock that connect() holds when it gives up, so exactly one side wins:
      // either the phase is already Failed here, or connect() will see Open and keep waiting for
      // onConnect.
      unwanted = state.phase != Phase::Connecting;
      if (!unwanted) {
        state.phase = Phase::Open;
        // Copied as text so that other threads can read it without touching the socket, also after
        // the socket is gone.
        state.peer = entry->socket->peerAddress().toString().toStdString();
      }
    }
    if (unwanted) {
      // The caller gave up waiting; this late connection is not wanted. Aborted outside the lock: the
      // abort may report the disconnection at once, and that handler takes the same lock.
      entry->socket->abort();
      forget(id);
      return;
    }
    entry->opened = true;
    ++open;
    touch(*entry);
    if (entry->handlers.onConnect)
      guarded("WebSocket onConnect", [&] { entry->handlers.onConnect(entry->connection); });
    {
      // The phase is already Open while onConnect runs, so that send() works inside it. This
      // separate flag is what lets connect() return only afterwards.
      std::lock_guard lock(state.mutex);
      state.connectReturned = true;
    }
    state.changed.notify_all();
  }

  void activity(uint64_t id) {
    if (auto entry = find(id)) touch(*entry);
  }

  void textReceived(uint64_t id, const QString& text) {
    auto entry = find(id);
    if (!entry || !entry->opened) return;
    touch(*entry);
    if (entry->handlers.onText)
      guarded("WebSocket onText", [&] { entry->handlers.onText(entry->connection, text.toStdString()); });
  }

  void idleExpired(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    // Set before the abort, because finish() chooses onError over onClose by this text.
    entry->error = "Idle timeout expired: " + std::to_string(options.idleTimeoutMs) + " ms";
    entry->socket->abort();
  }

  // Before opening, an error ends the attempt here. Afterwards it is only recorded, and
  // disconnected() makes the final callback.
  void failed(uint64_t id, QAbstractSocket::SocketError error) {
    auto entry = find(id);
    if (!entry) return;
    // The peer closing its end is how every connection ends, not a failure.
    if (error == QAbstractSocket::RemoteHostClosedError && entry->opened) return;
    if (entry->error.empty()) entry->error = entry->socket->errorString().toStdString();
    if (!entry->opened) failConnecting(id);
  }

  void failConnecting(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    std::string why = entry->error.empty() ? "the connection closed during the handshake" : entry->error;
    entry->connection->state().set(Phase::Failed, "Cannot connect to " + entry->url.toString().toStdString() + ": " + why);
    // The abort may run disconnected() at once, which comes back into this method and forgets the
    // entry. The forget() below then finds nothing, which is harmless.
    entry->socket->abort();
    forget(id);
  }

  void disconnected(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    if (!entry->opened) {
      failConnecting(id);
      return;
    }
    // Taken out before the final callback, so a stop() called inside that callback cannot finish
    // this connection a second time. The socket may still be read below because its deletion is
    // only queued.
    forget(id);
    int code = entry->dropped ? 1006 : static_cast<int>(entry->socket->closeCode());
    std::string reason = entry->dropped ? "Disconnected" : entry->socket->closeReason().toStdString();
    finish(*entry, code, reason);
  }

  // The one final callback of an opened connection.
  void finish(Entry& entry, int code, const std::string& reason) {
    // Ended and uncounted before the callback, so isOpen() is already false inside it. Must run
    // once per opened entry, to match the increment in connected().
    entry.connection->state().set(Phase::Ended);
    --open;
    const auto& h = entry.handlers;
    if (!entry.error.empty() && !entry.dropped) {
      if (h.onError) guarded("WebSocket onError", [&] { h.onError(entry.connection, entry.error); });
    } else if (h.onClose) {
      guarded("WebSocket onClose", [&] { h.onClose(entry.connection, code, reason); });
    }
  }

  // The connection may have ended since send() returned true; the text is then dropped silently.
  void sendText(uint64_t id, const std::string& text) {
    auto entry = find(id);
    if (!entry || !entry->opened) return;
    entry->socket->sendTextMessage(QString::fromStdString(text));
    touch(*entry);
  }

  void closeSocket(uint64_t id, int code, const std::string& reason) {
    auto entry = find(id);
    if (!entry) return;
    if (!entry->opened) {
      entry->error = "closed before it opened";
      failConnecting(id);
      return;
    }
    entry->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
  }

  void dropSocket(uint64_t id) {
    auto entry = find(id);
    if (!entry) return;
    // Must precede the abort, which may report the disconnection at once; disconnected() and
    // finish() read this flag to report 1006 through onClose, even if an error was recorded.
    entry->dropped = true;
    entry->socket->abort();
  }

  // Clears up after a time-out in connect(), which has already set Failed. If the socket connected
  // in the meantime, connected() has removed the entry itself.
  void abandon(uint64_t id) {
    auto entry = find(id);
    if (!entry || entry->opened) return;
    entry->socket->abort();
    forget(id);
  }

  void shutdownAll() {
    // Emptied first, so tasks or callbacks that look up an id during the loop find nothing.
    auto all = std::move(entries);
    entries.clear();
    for (auto& [id, entry] : all) {
      // Without this the abort could reach disconnected(), although the loop reports the end
      // itself.
      QObject::disconnect(entry->socket, nullptr, context, nullptr);
      entry->socket->abort();
      if (entry->opened) {
        // An error recorded earlier would make finish() call onError instead of onClose with 1001.
        entry->error.clear();
        finish(*entry, 1001, "Client stopped");
      } else {
        // Wakes a thread still waiting in connect(), which then throws this text.
        entry->connection->state().set(Phase::Failed, "The websocket client stopped");
      }
      delete entry->socket;
    }
  }
};

// ---- WebSocketConnection ----

WebSocketConnection::WebSocketConnection(uint64_t id, std::string url, std::shared_ptr<Core> core)
    : id_(id), url_(std::move(url)), core_(std::move(core)), state_(std::make_shared<State>()) {}

WebSocketConnection::~WebSocketConnection() = default;

bool WebSocketConnection::isOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == Phase::Open;
}

std::string WebSocketConnection::peerAddress() const {
  std::lock_guard lock(state_->mutex);
  return state_->peer;
}

bool WebSocketConnection::send(std::string text) {
  if (!isOpen()) return false;
  Core* core = core_.get();
  uint64_t id = id_;
  return core_->post([core, id, text = std::move(text)] { core->sendText(id, text); });
}

void WebSocketConnection::close(int code, std::string reason) {
  Core* core = core_.get();
  uint64_t id = id_;
  core_->post([core, id, code, reason = std::move(reason)] { core->closeSocket(id, code, reason); });
}

void WebSocketConnection::disconnect() {
  Core* core = core_.get();
  uint64_t id = id_;
  core_->post([core, id] { core->dropSocket(id); });
}

// ---- WebSocketClient ----

WebSocketClient::WebSocketClient(WebSocketClientOptions options)
    : core_(std::make_shared<WebSocketConnection::Core>(std::move(options))) {}

WebSocketClient::~WebSocketClient() { stop(); }

void WebSocketClient::start() {
  std::lock_guard lock(core_->mutex);
  if (core_->running) return;
  auto* thread = new QThread;
  thread->setObjectName(QString::fromStdString(core_->options.threadName));
  auto* context = new QObject;
  context->moveToThread(thread);
  thread->start();
  core_->thread = thread;
  core_->context = context;
  core_->running = true;
}

bool WebSocketClient::isRunning() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

bool WebSocketClient::onClientThread() const {
  std::lock_guard lock(core_->mutex);
  return core_->thread && QThread::currentThread() == core_->thread;
}

int WebSocketClient::openConnections() const { return core_->open.load(); }

WebSocketConnectionPtr WebSocketClient::connect(const std::string& url, WebSocketClientHandlers handlers) {
  if (onClientThread()) throw WebSocketClientError("connect() cannot wait on the websocket client's own thread");
  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != "ws" && parsed.scheme() != "wss") || parsed.host().isEmpty())
    throw WebSocketClientError("Not a websocket address: " + url);

  auto* core = core_.get();
  auto connection = std::make_shared<WebSocketConnection>(core->nextId++, url, core_);
  auto entry = std::make_shared<WebSocketConnection::Core::Entry>();
  entry->url = parsed;
  entry->connection = connection;
  entry->handlers = std::move(handlers);
  if (!core->post([core, entry] { core->openSocket(entry); }))
    throw WebSocketClientError("The websocket client is not running");

  auto& state = connection->state();
  std::unique_lock lock(state.mutex);
  // Ended counts as an outcome: the connection may open and end before this thread wakes.
  // connect() then returns a connection that is already closed, as its handlers have been told.
  auto outcome = [&] {
    return state.phase == Phase::Failed || state.phase == Phase::Ended ||
           (state.phase == Phase::Open && state.connectReturned);
  };
  if (!state.changed.wait_for(lock, std::chrono::milliseconds(core->options.connectTimeoutMs), outcome)) {
    if (state.phase == Phase::Connecting) {
      // Set while the lock is still held, so a connection completing right now finds itself
      // unwanted.
      state.phase = Phase::Failed;
      lock.unlock();
      uint64_t id = connection->id();
      core->post([core, id] { core->abandon(id); });
      throw WebSocketClientError("Cannot connect to " + url + ": no answer within " +
                                 std::to_string(core->options.connectTimeoutMs) + " ms");
    }
    state.changed.wait(lock, outcome);  // open; its onConnect is still running
  }
  if (state.phase == Phase::Failed) throw WebSocketClientError(state.failure);
  return connection;
}

void WebSocketClient::stop() {
  QThread* thread;
  QObject* context;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->running) return;
    // Cleared first, so post() refuses new tasks from here on. The lock is released before the
    // shutdown because the final callbacks may call methods that take it.
    core_->running = false;
    thread = core_->thread;
    context = core_->context;
  }
  auto* core = core_.get();
  if (QThread::currentThread() == thread) {
    // Called from a callback: the thread cannot join itself; it ends once this callback returns.
    core->shutdownAll();
    thread->quit();
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    context->deleteLater();
    std::lock_guard lock(core_->mutex);
    core_->thread = nullptr;
    core_->context = nullptr;
    return;
  }
  // Waits until the final callbacks have run on the client's thread, while its event loop still
  // turns.
  callBlocking(context, [core] { core->shutdownAll(); });
  thread->quit();
  thread->wait();
  // Only after wait(), when no slot can be running through context any more.
  delete context;
  delete thread;
  std::lock_guard lock(core_->mutex);
  core_->thread = nullptr;
  core_->context = nullptr;
}

}  // namespace brelvox
