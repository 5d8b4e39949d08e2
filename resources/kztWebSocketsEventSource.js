/* EventSource for browsers without one: the stream is read with an
   XMLHttpRequest and its "data:" lines are handed out as messages. */
(function (global) {
  if (typeof global.EventSource !== "undefined" || typeof XMLHttpRequest === "undefined") return;
  function EventSourcePolyfill(aURL) {
    var self = this, seen = 0, data = [], retry = 3000;
    self.url = aURL;
    self.readyState = 0;
    self.onopen = self.onmessage = self.onerror = null;
    function dispatch(aLine) {
      if (aLine === "") {
        if (data.length && self.onmessage) self.onmessage({ data: data.join("\n") });
        data = [];
        return;
      }
      var colon = aLine.indexOf(":");
      if (colon === 0) return;
      var field = colon < 0 ? aLine : aLine.substr(0, colon);
      var value = colon < 0 ? "" : aLine.substr(colon + 1).replace(/^ /, "");
      if (field === "data") data.push(value);
      else if (field === "retry" && /^\d+$/.test(value)) retry = parseInt(value, 10);
    }
    function connect() {
      var xhr = new XMLHttpRequest(), pending = "";
      seen = 0;
      xhr.open("GET", aURL, true);
      xhr.setRequestHeader("Accept", "text/event-stream");
      xhr.onreadystatechange = function () {
        if (xhr.readyState === 3 || xhr.readyState === 4) {
          if (self.readyState === 0 && xhr.status === 200) {
            self.readyState = 1;
            if (self.onopen) self.onopen({});
          }
          pending += xhr.responseText.substr(seen);
          seen = xhr.responseText.length;
          var lines = pending.split(/\r\n|\r|\n/);
          pending = lines.pop();
          for (var i = 0; i < lines.length; i++) dispatch(lines[i]);
        }
        if (xhr.readyState === 4 && self.readyState !== 2) {
          self.readyState = 0;
          if (self.onerror) self.onerror({});
          setTimeout(connect, retry);
        }
      };
      xhr.send();
      self.close = function () {
        self.readyState = 2;
        xhr.abort();
      };
    }
    connect();
  }
  global.EventSource = EventSourcePolyfill;
})(this);
