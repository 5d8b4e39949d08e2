// The event-stream fallback on HTTP/2: the list of the event streams open on
// HTTP/2 streams, each a connection of its own riding on its parent.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/kztWebSocket_Server_Connection.h"

namespace kzt {

// The server's event streams; the server component keeps its list here.
class TkztWSServerEventStreams {
 protected:
  // The event streams open on HTTP/2 streams.
  void AddEventStream(const std::shared_ptr<TkztWSConnectionServerHTTP2Stream>& AConnection);
  void RemoveEventStream(const TkztWSConnectionServerHTTP2Stream& AConnection);
  // The event streams riding on AParent (all of them for nullptr).
  std::vector<std::shared_ptr<TkztWSConnectionServerHTTP2Stream>> EventStreamsOf(
      const TkztWSConnectionServer* AParent);
  // Ends the event streams riding on a connection that ends.
  void EndEventStreams(const TkztWSConnectionServer& AParent);

 private:
  std::mutex FEventStreamsLock;  // guards FEventStreams
  std::vector<std::shared_ptr<TkztWSConnectionServerHTTP2Stream>> FEventStreams;
};

}  // namespace kzt
