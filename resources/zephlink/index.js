/* The relay console: the messages and blobs that reach the channel "zephlinkDebug". */
(function () {
  'use strict';
  var log = document.getElementById('log');
  var blobs = document.getElementById('blobs');
  var state = document.getElementById('state');
  var pause = document.getElementById('pause');
  var MAX_LINES = 500;

  function line(text, kind) {
    if (pause.checked) return;
    var item = document.createElement('li');
    item.className = 'json ' + (kind || '');
    item.textContent = new Date().toLocaleTimeString() + '  ' + text;
    log.insertBefore(item, log.firstChild);
    while (log.childNodes.length > MAX_LINES) log.removeChild(log.lastChild);
  }

  function showBlob(name, dataUrl) {
    if (!Zephlink.isSafeURL(dataUrl)) {
      line('blob ' + name + ' refused: not a data or web address', 'warning');
      return;
    }
    var type = Zephlink.dataURLType(dataUrl);
    var element;
    if (type.indexOf('image/') === 0) element = document.createElement('img');
    else if (type.indexOf('audio/') === 0) element = document.createElement('audio');
    else if (type.indexOf('video/') === 0) element = document.createElement('video');
    else {
      element = document.createElement('a');
      element.download = name;
      element.textContent = name;
    }
    if (element.tagName === 'A') element.href = dataUrl;
    else {
      element.src = dataUrl;
      element.title = name;
      if (element.tagName !== 'IMG') element.controls = true;
    }
    blobs.insertBefore(element, blobs.firstChild);
  }

  var connection = new Zephlink.ZephlinkConnection({ channel: 'zephlinkDebug', properties: { description: 'Relay console' } });
  connection.on('connected', function (id) { state.textContent = 'connected as ' + id; state.className = 'state on'; });
  connection.on('disconnected', function () { state.textContent = 'reconnecting'; state.className = 'state'; });
  connection.on('message', function (message) {
    var m = message.__zephlink || {};
    line(m.type ? m.type.toUpperCase() + ' ' + (message.text || JSON.stringify(message)) : JSON.stringify(message), m.type);
  });
  connection.on('blob', function (m, dataUrl) {
    if (dataUrl) showBlob(m.name, dataUrl);
    else if (m.exists && m.name) connection.fetchBlob(m.name, m.context);
  });
  connection.channel.on('join', function (member) { line('joined: ' + member.id + ' ' + JSON.stringify(member.properties), 'info'); });
  connection.channel.on('leave', function (member) { line('left: ' + member.id, 'warning'); });
  connection.connect();
})();
