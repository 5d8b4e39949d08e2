// beast-echo-server PORT: the reference for the thread-per-connection echo
// benchmark (bench/echo-compare.sh). A Boost.Beast WebSocket server with one
// thread per connection that echoes every message unchanged, text as text and
// binary as binary. Prints "listening on PORT" once it accepts connections and
// stops on SIGINT or SIGTERM.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

void Serve(tcp::socket ASocket) {
  try {
    ASocket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(ASocket));
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      ws.text(ws.got_text());
      ws.write(buffer.data());
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // The peer went away or broke the protocol: the connection ends.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: beast-echo-server PORT\n");
    return 2;
  }
  char* end = nullptr;
  const long port = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "beast-echo-server: bad port %s\n", argv[1]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(port)));
    std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) std::thread(Serve, acceptor.accept()).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast-echo-server: %s\n", e.what());
    return 1;
  }
}
