/* kztWebSockets: talks to a kztWebSocket server from a web page, over a
   WebSocket or, where the browser has none (or the page allows none), over
   Server-Sent Events with the page's messages posted back with XHR. */
var kztEncodeBase64 = false;

function GUID() {
  var s = "";
  for (var i = 0; i < 8; i++)
    s += Math.floor(Math.random() * 0x10000).toString(16);
  return s;
}

function kztEncodeB64(aText) {
  var bytes = new TextEncoder().encode(aText), bin = "";
  for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return btoa(bin);
}

function kztDecodeB64(aText) {
  var bin = atob(aText), bytes = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

function kztStreamToString(aBuffer) {
  return new TextDecoder().decode(new Uint8Array(aBuffer));
}

/* A binary message whose first 10 characters give the length of the text
   that follows; the rest is the stream. */
function kztWSStreamRead(aBuffer) {
  var bytes = new Uint8Array(aBuffer);
  var length = parseInt(new TextDecoder().decode(bytes.subarray(0, 10)), 10) || 0;
  return {
    text: new TextDecoder().decode(bytes.subarray(10, 10 + length)),
    stream: aBuffer.slice(10 + length)
  };
}

function kztWebSocket(aOptions, aSubprotocol, aTransport) {
  var options = (typeof aOptions === "object" && aOptions !== null) ? aOptions
      : { host: aOptions, subprotocol: aSubprotocol, transport: aTransport };
  var self = this;
  var host = options.host || "127.0.0.1";
  var transport = options.transport || ["websocket", "sse"];
  if (typeof transport === "string") transport = [transport];
  var handlers = {};
  var socket = null, source = null, sseId = "", sseState = "undefined";
  /* The event stream names its connection in its first message, and names a
     new one after each reconnect: until it has, texts wait here. */
  var awaitingId = true, waiting = [];

  function fire(aName, aEvent) {
    aEvent.name = aName;
    if (handlers[aName]) handlers[aName](aEvent);
  }
  function decoded(aText) {
    if (typeof aText === "string" && aText.indexOf("kzt@b64:") === 0)
      return kztDecodeB64(aText.substr(8));
    return aText;
  }
  function encoded(aText) {
    return kztEncodeBase64 ? "kzt@b64:" + kztEncodeB64(aText) : aText;
  }
  function allowed(aName) {
    return transport.indexOf(aName) >= 0;
  }
  /* The path with the credentials, percent-encoded so that neither can
     change the path's shape. */
  function credentials() {
    if (!options.user) return "";
    return "/kzt/auth/url/" + encodeURIComponent(options.user) + "/" +
        encodeURIComponent(options.password || "");
  }
  function pathOf(aURL) {
    var m = /^[a-z]+:\/\/[^\/]*(\/.*)?$/i.exec(aURL);
    var path = m ? (m[1] || "") : aURL;
    return path === "/" ? "" : path;
  }

  if (allowed("websocket") && typeof WebSocket !== "undefined") {
    var url = host.replace(/\/$/, "") + credentials();
    socket = options.subprotocol ? new WebSocket(url, options.subprotocol) : new WebSocket(url);
    socket.binaryType = "arraybuffer";
    socket.onopen = function () { fire("open", { message: "" }); };
    socket.onclose = function (e) {
      fire("close", { message: e.reason, code: e.code, reason: e.reason, clean: e.wasClean });
    };
    socket.onerror = function () { fire("error", { message: "error" }); };
    socket.onmessage = function (e) {
      if (typeof e.data === "string") fire("message", { message: decoded(e.data) });
      else fire("stream", { message: "", stream: e.data });
    };
  } else if (allowed("sse") && typeof EventSource !== "undefined") {
    sseState = "connecting";
    source = new EventSource((pathOf(host) || "/") .replace(/\/$/, "") + credentials() + "/");
    source.onopen = function () { awaitingId = true; };
    source.onmessage = function (e) {
      if (awaitingId) {
        var first = !sseId;
        sseId = e.data;
        awaitingId = false;
        if (first) {
          sseState = "open";
          fire("open", { message: "" });
        }
        while (waiting.length && !awaitingId) post(waiting.shift());
        return;
      }
      if (e.data === sseId) return;  // the server sends the identifier twice
      fire("message", { message: decoded(e.data) });
    };
    source.onerror = function () {
      if (source.readyState === 2) {
        sseState = "closed";
        fire("close", { message: "", code: 1006, reason: "", clean: false });
      } else {
        /* Reconnecting: the old connection is gone, and so is its id. */
        awaitingId = true;
        fire("error", { message: "error" });
      }
    };
  } else {
    alert("WebSockets not supported by your Browser.");
  }

  /* A text posted to the connection; a post that is not taken is reported. */
  function post(aText) {
    var xhr = new XMLHttpRequest();
    xhr.open("POST", "/kzt/xhr/" + sseId, true);
    xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    xhr.onloadend = function () {
      if (xhr.status !== 200) fire("error", { message: "the message was not delivered" });
    };
    xhr.send(aText);
  }

  this.send = function (aText) {
    if (socket) return socket.send(encoded(aText));
    if (source && sseState !== "closed") {
      if (awaitingId) waiting.push(encoded(aText));
      else post(encoded(aText));
    }
  };
  this.sendbin = function (aData) {
    if (socket) socket.send(aData);
  };
  this.close = function () {
    if (socket) socket.close();
    if (source) {
      source.close();
      sseState = "closed";
      fire("close", { message: "", code: 1000, reason: "", clean: true });
    }
  };
  this.state = function () {
    if (socket) return ["connecting", "open", "closing", "closed"][socket.readyState];
    return sseState;
  };
  this.on = function (aName, aHandler) {
    handlers[aName] = aHandler;
    return self;
  };
}
