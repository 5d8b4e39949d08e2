// The client's checks of a server's answer to the upgrade request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/kztWebSocket_Client.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace kzt;
  std::vector<std::string> lines;
  std::string line;
  // Input past the 200th line is dropped.
  for (size_t i = 0; i < ASize && lines.size() < 200; ++i) {
    const char c = char(AData[i]);
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A last line without a line feed still counts; the cap holds, since the loop leaves line empty
  // when it stops at 200.
  if (!line.empty()) lines.push_back(line);
  TkztWSConnectionClient connection;
  connection.Host = "example.org";
  // The input's length picks whether subprotocols are requested, so both cases get exercised.
  connection.Protocol = ASize % 2 ? "chat, superchat" : "";
  connection.GetExtensions().PerMessage_Deflate().Enabled = true;
  connection.OnRedirect = [](TkztWSConnectionClient*, const std::string&) {};
  connection.BuildHandshakeRequest();
  // A refused answer may raise, which is a normal outcome here; only a crash or an exception of
  // another type ends the run.
  try {
    connection.CheckHandshakeAnswer(lines);
  } catch (const Exception&) {
  } catch (const std::exception&) {
  }
  return 0;
}
