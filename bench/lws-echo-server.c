// lws-echo-server PORT: a libwebsockets echo server, the reference the epoll
// engine's benchmark is measured against (one thread, the library's own loop).
#include <libwebsockets.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

// One per connection, allocated by the library. buf begins with LWS_PRE spare bytes; len counts
// only the message after them, while cap counts both.
struct session { unsigned char *buf; size_t len, cap; int binary, ready; };
static volatile int stop;

static int echo(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len) {
  struct session *s = user;
  switch (reason) {
    case LWS_CALLBACK_RECEIVE:
      // Growing to twice the need keeps reallocations rare: 100 bytes into an empty session make
      // cap (100 + LWS_PRE) * 2.
      if (s->len + len + LWS_PRE > s->cap) {
        s->cap = (s->len + len + LWS_PRE) * 2;
        s->buf = realloc(s->buf, s->cap);
      }
      memcpy(s->buf + LWS_PRE + s->len, in, len);
      s->len += len;
      s->binary = lws_frame_is_binary(wsi);
      // Sending waits for the writable callback, and only a complete message is marked ready, so
      // fragments are echoed as one frame.
      if (lws_is_final_fragment(wsi)) { s->ready = 1; lws_callback_on_writable(wsi); }
      break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (!s->ready) break;
      // The library writes the frame header into the LWS_PRE bytes before this pointer. Returning
      // -1 closes the connection.
      if (lws_write(wsi, s->buf + LWS_PRE, s->len, s->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) < (int)s->len) return -1;
      s->len = 0; s->ready = 0;
      break;
    // The library releases the session itself but knows nothing of buf.
    case LWS_CALLBACK_CLOSED: free(s->buf); s->buf = NULL; break;
    default: break;
  }
  return 0;
}

static const struct lws_protocols protocols[] = {{"echo", echo, sizeof(struct session), 4096, 0, NULL, 0}, {NULL, NULL, 0, 0, 0, NULL, 0}};
static void on_signal(int sig) { (void)sig; stop = 1; }

int main(int argc, char **argv) {
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = argc > 1 ? atoi(argv[1]) : 7681;
  info.protocols = protocols;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  lws_set_log_level(LLL_ERR, NULL);
  struct lws_context *context = lws_create_context(&info);
  if (!context) return 1;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  printf("listening on %d\n", info.port);
  fflush(stdout);
  while (!stop && lws_service(context, 0) >= 0) {}
  lws_context_destroy(context);
  return 0;
}
