/* Browser client of the Zephlink relay: one websocket to the relay's /channel/ path, speaking its
 * messages (routing metadata under "__zephlink"). */
(function (global) {
  'use strict';

  var LETTERS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
  var CHUNK = 4096;

  function randomId(length) {
    var id = '';
    for (var i = 0; i < (length || 10); i++) id += LETTERS.charAt(Math.floor(Math.random() * LETTERS.length));
    return id;
  }

  function getCookie(name) {
    var parts = document.cookie.split(';');
    for (var i = 0; i < parts.length; i++) {
      var pair = parts[i].trim().split('=');
      if (pair[0] === name) return decodeURIComponent(pair.slice(1).join('='));
    }
    return null;
  }

  function setCookie(name, value, days) {
    var expires = new Date(Date.now() + (days || 365) * 864e5).toUTCString();
    document.cookie = name + '=' + encodeURIComponent(value) + '; expires=' + expires + '; path=/';
  }

  function chunkString(text, size) {
    var pieces = [];
    for (var i = 0; i < text.length; i += (size || CHUNK)) pieces.push(text.substring(i, i + (size || CHUNK)));
    return pieces;
  }

  function toDataURL(file, callback) {
    var reader = new FileReader();
    reader.onload = function () { callback(reader.result); };
    reader.readAsDataURL(file);
  }

  // Whether a text from a peer may become a link or a source: only data and web addresses, never
  // javascript: or other schemes that run in the page.
  function isSafeURL(url) {
    return typeof url === 'string' && /^(data:|https?:)/i.test(url);
  }

  function dataURLType(dataUrl) {
    var match = /^data:([^;,]*)/.exec(dataUrl || '');
    return match ? match[1] : '';
  }

  // The value at a dotted path ("song.title", "list.1"), or undefined.
  function getPathValue(object, path) {
    var value = object;
    var segments = String(path || '').split('.');
    for (var i = 0; i < segments.length; i++) {
      if (segments[i] === '') continue;
      if (value === null || value === undefined || typeof value !== 'object') return undefined;
      value = value[segments[i]];
    }
    return value;
  }

  function meta(message) {
    if (!message.__zephlink || typeof message.__zephlink !== 'object') message.__zephlink = {};
    if (!message.__zephlink.msgId) message.__zephlink.msgId = randomId(10);
    return message.__zephlink;
  }

  function Emitter() { this.handlers = {}; }
  Emitter.prototype.on = function (event, handler) {
    (this.handlers[event] = this.handlers[event] || []).push(handler);
    return this;
  };
  Emitter.prototype.emit = function (event) {
    var args = Array.prototype.slice.call(arguments, 1);
    (this.handlers[event] || []).forEach(function (h) {
      try { h.apply(null, args); } catch (e) { if (global.console) console.error(e); }
    });
  };

  // Another member of a channel, reached through the relay.
  function ZephlinkRemoteSession(connection, id, properties, remoteIP) {
    this.connection = connection;
    this.id = id;
    this.properties = properties || {};
    this.remoteIP = remoteIP || '?.?.?.?';
  }
  ZephlinkRemoteSession.prototype.send = function (message) {
    meta(message).dstId = this.id;
    this.connection.send(message);
  };

  function ZephlinkChannel(connection, name) {
    Emitter.call(this);
    this.connection = connection;
    this.name = name;
    this.properties = {};
    this.members = {};
  }
  ZephlinkChannel.prototype = Object.create(Emitter.prototype);
  ZephlinkChannel.prototype.memberList = function () {
    var self = this;
    return Object.keys(this.members).map(function (id) { return self.members[id]; });
  };
  ZephlinkChannel.prototype.applyUpdate = function (update) {
    if (update.type !== 'channel' || update.id !== this.name) return;
    if (!('new' in update)) delete this.properties[update.key];
    else this.properties[update.key] = update['new'];
    this.emit('property', update.key, this.properties[update.key], update.old);
  };

  // options: channel (name), url (default: this page's host), properties, collector, reconnect (true).
  function ZephlinkConnection(options) {
    Emitter.call(this);
    options = options || {};
    var scheme = global.location && global.location.protocol === 'https:' ? 'wss://' : 'ws://';
    this.url = options.url || scheme + global.location.host + '/channel/';
    this.channel = new ZephlinkChannel(this, options.channel || '*');
    this.properties = options.properties || {};
    this.collector = !!options.collector;
    this.reconnect = options.reconnect !== false;
    this.connectionId = null;
    this.pending = {};
    this.blobs = {};
    this.socket = null;
  }
  ZephlinkConnection.prototype = Object.create(Emitter.prototype);

  ZephlinkConnection.prototype.connect = function () {
    var self = this;
    var socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = function () {
      var hello = { __zephlink: { type: 'connectionId', channel: self.channel.name,
                                  properties: self.properties, collector: self.collector } };
      if (self.connectionId) hello.__zephlink.connectionId = self.connectionId;
      self.send(hello);
      clearInterval(self.keepAlive);
      self.keepAlive = setInterval(function () { self.ping(); }, 10000);
    };
    socket.onmessage = function (event) {
      var message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      if (message && typeof message === 'object') self.dispatch(message);
    };
    socket.onclose = function () {
      clearInterval(self.keepAlive);
      self.emit('disconnected');
      if (self.reconnect) setTimeout(function () { self.connect(); }, 1000);
    };
    return this;
  };

  ZephlinkConnection.prototype.isConnected = function () {
    return !!this.socket && this.socket.readyState === 1;
  };

  ZephlinkConnection.prototype.send = function (message) {
    if (!this.isConnected()) return false;
    var m = meta(message);
    if (!m.srcId && this.connectionId) m.srcId = this.connectionId;
    if (!m.channel) m.channel = this.channel.name;
    this.socket.send(JSON.stringify(message));
    return true;
  };

  ZephlinkConnection.prototype.ping = function () {
    this.send({ __zephlink: { type: 'ping', timestamp: Date.now() } });
  };

  // Sends a request; callback receives the response (or the error) that names it in "ref".
  ZephlinkConnection.prototype.request = function (name, metaFields, callback) {
    var message = { __zephlink: { type: 'request', request: name } };
    Object.keys(metaFields || {}).forEach(function (k) { message.__zephlink[k] = metaFields[k]; });
    var id = meta(message).msgId;
    if (callback) this.pending[id] = callback;
    this.send(message);
    return id;
  };

  ZephlinkConnection.prototype.uploadBlob = function (name, dataUrl, context) {
    var pieces = chunkString(dataUrl, CHUNK);
    for (var i = 0; i < pieces.length; i++) {
      var fields = { name: name, i: i + 1, of: pieces.length, data: pieces[i] };
      if (context) fields.context = context;
      this.request('blob', fields);
    }
  };

  ZephlinkConnection.prototype.fetchBlob = function (name, context, callback) {
    this.blobs[(context || '') + '/' + name] = { parts: [], callback: callback };
    this.request('blob', { name: name, context: context || '' });
  };

  ZephlinkConnection.prototype.takeBlobChunk = function (message) {
    var m = message.__zephlink;
    if (m.i === undefined || m.data === undefined) { this.emit('blob', m); return; }
    var key = (m.context || '') + '/' + m.name;
    var entry = this.blobs[key] || (this.blobs[key] = { parts: [] });
    entry.parts[m.i - 1] = m.data;
    if (m.i === m.of) {
      delete this.blobs[key];
      var dataUrl = entry.parts.join('');
      if (entry.callback) entry.callback(dataUrl, m);
      this.emit('blob', m, dataUrl);
    }
  };

  ZephlinkConnection.prototype.dispatch = function (message) {
    var m = message.__zephlink || {};
    var channel = this.channel;
    if (m.ref && this.pending[m.ref] && (m.type === 'response' || m.type === 'error' || m.type === 'blob')) {
      var callback = this.pending[m.ref];
      delete this.pending[m.ref];
      callback(message);
      if (m.type !== 'blob') return;
    }
    switch (m.type) {
      case 'connectionId':
        this.connectionId = m.connectionId;
        if (m.channelProperties) channel.properties = m.channelProperties;
        this.emit('connected', this.connectionId);
        return;
      case 'ConnectionStatus':
        if (m.srcId === this.connectionId) return;
        if (m.connected) {
          channel.members[m.srcId] = new ZephlinkRemoteSession(this, m.srcId, m.properties, m.remoteIP);
          channel.emit('join', channel.members[m.srcId]);
        } else if (channel.members[m.srcId]) {
          var gone = channel.members[m.srcId];
          delete channel.members[m.srcId];
          channel.emit('leave', gone);
        }
        return;
      case 'propertyChange':
        (m.updates || []).forEach(function (u) {
          if (u.type === 'channel') channel.applyUpdate(u);
          else if (channel.members[u.id]) channel.members[u.id].properties[u.key] = u['new'];
        });
        return;
      case 'ping':
        this.send({ __zephlink: { type: 'pong', pingTimestamp: m.timestamp || 0, pongTimestamp: Date.now() } });
        return;
      case 'pong':
        return;
      case 'blob':
        this.takeBlobChunk(message);
        return;
      default:
        this.emit('message', message, channel.members[m.srcId]);
    }
  };

  global.Zephlink = {
    ZephlinkConnection: ZephlinkConnection,
    ZephlinkChannel: ZephlinkChannel,
    ZephlinkRemoteSession: ZephlinkRemoteSession,
    randomId: randomId,
    getCookie: getCookie,
    setCookie: setCookie,
    chunkString: chunkString,
    toDataURL: toDataURL,
    dataURLType: dataURLType,
    isSafeURL: isSafeURL,
    getPathValue: getPathValue,
    queryParameter: function (name) { return new URLSearchParams(global.location.search).get(name); }
  };
})(window);
