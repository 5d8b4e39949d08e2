// threads
#include "platform/net/IdIOHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdSocketHandle.h"

namespace kzt {
namespace {

std::string Str(const TIdBytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(IdBuffer, ConsumesAcrossCompactionAndGrowth) {
  TIdBuffer buffer;
  std::string expected;
  std::string got;
  // Writes and partial reads of uneven sizes force both the slide-down and
  // the growth paths; the content must come out in order.
  for (int round = 0; round < 200; ++round) {
    std::string chunk(static_cast<size_t>(round * 37 % 5000 + 1),
                      static_cast<char>('a' + round % 26));
    buffer.Write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    expected += chunk;
    got += buffer.ExtractToString(buffer.Size() / 2 + 1);
  }
  got += buffer.ExtractToString(buffer.Size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(buffer.Size(), 0u);
}

TEST(IdBuffer, PeekSearchAndExtract) {
  TIdBuffer buffer;
  std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
  buffer.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(buffer.AsString(), text);  // left in place
  EXPECT_EQ(buffer.IndexOf("\r\n\r\n"), 23);
  EXPECT_EQ(buffer.IndexOf("\r\n", 16), 23);
  EXPECT_EQ(buffer.IndexOf("missing"), -1);
  EXPECT_EQ(buffer.PeekByte(0), 'G');
  EXPECT_THROW(buffer.PeekByte(text.size()), EListError);
  TIdBytes out{'>'};
  buffer.ExtractToBytes(out, 3);
  EXPECT_EQ(Str(out), ">GET");
  buffer.ExtractToBytes(out, 2, false);
  EXPECT_EQ(Str(out), " /");
  buffer.Remove(1000);
  EXPECT_TRUE(buffer.Empty());
}

TEST(IdBuffer, MemoryIsGivenBackOnlyWhenNothingIsLost) {
  const std::string text(40000, 'x');
  struct TCase {
    const char* Name;
    size_t Consume;  // bytes taken out before the release
    bool Whole;      // Release (all) rather than ReleaseIfEmpty
    size_t Left;     // bytes still buffered after it
    bool Holds;      // memory still held after it
  } cases[] = {
      {"idle: everything read, memory goes", 40000, false, 0, false},
      {"bytes still buffered stay with their memory", 100, false, 39900, true},
      {"an ended connection drops bytes and memory", 100, true, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdBuffer buffer;
    buffer.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    buffer.Remove(c.Consume);
    if (c.Whole)
      buffer.Release();
    else
      EXPECT_EQ(buffer.ReleaseIfEmpty(), !c.Holds);
    EXPECT_EQ(buffer.Size(), c.Left);
    EXPECT_EQ(buffer.Capacity() > 0, c.Holds);
    if (c.Left > 0) {
      EXPECT_EQ(buffer.PeekString(5), "xxxxx");
    }
    // Usable again after a release.
    buffer.Write(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(buffer.Size(), c.Left + 3);
  }
}

TEST(IdBuffer, AnEmptiedAreaPassesToTheNextBufferOfTheThreadAndNoBytesCrossOver) {
  auto write = [](TIdBuffer& ABuffer, const std::string& AText) {
    ABuffer.AppendFrom(32 * 1024, [&](uint8_t* ATail, size_t) {
      std::memcpy(ATail, AText.data(), AText.size());
      return static_cast<ptrdiff_t>(AText.size());
    });
  };
  TIdBuffer first, second, third;
  for (TIdBuffer* buffer : {&first, &second, &third}) {
    buffer->RetainCapacity = 0;
    buffer->ShareSpareArea = true;
  }
  write(first, "first");
  EXPECT_EQ(first.ExtractToString(5), "first");
  EXPECT_EQ(first.Capacity(), 0u);  // emptied: its area went to the spare slot
  write(second, "second");
  write(third, "third");  // the slot is taken: a fresh area
  EXPECT_EQ(second.AsString(), "second");
  EXPECT_EQ(third.AsString(), "third");
  write(first, "again");
  EXPECT_EQ(first.AsString(), "again");
  EXPECT_EQ(second.AsString(), "second");
  // Explicit releases give the memory back instead of keeping it.
  second.Release();
  EXPECT_EQ(second.Capacity(), 0u);
  EXPECT_TRUE(third.ReleaseIfEmpty() == false);  // still holds bytes
}

// A handler whose target is a string.
class TCaptureHandler : public TIdIOHandler {
 public:
  std::string Sent;
  bool Opened() const override { return true; }
  bool BindingAllocated() const override { return true; }

 protected:
  ptrdiff_t ReadDataFromSource(uint8_t*, size_t) override { return -1; }
  void WriteDataToTarget(const uint8_t* AData, size_t ALength) override {
    Sent.append(reinterpret_cast<const char*>(AData), ALength);
  }
  bool Readable(int) override { return false; }
};

TEST(IdIOHandler, BatchesOfHandlersSharingTheThreadsSpareAreaKeepTheirOwnBytes) {
  TCaptureHandler first, second;
  first.ShareSpareWriteArea = second.ShareSpareWriteArea = true;
  auto batch = [](TCaptureHandler& AHandler, const std::string& AHead, const std::string& ATail,
                  bool AFlushBetween) {
    AHandler.WriteBufferOpen(-1);
    AHandler.Write(reinterpret_cast<const uint8_t*>(AHead.data()), AHead.size());
    if (AFlushBetween) AHandler.WriteBufferFlush();
    AHandler.Write(reinterpret_cast<const uint8_t*>(ATail.data()), ATail.size());
    AHandler.WriteBufferClose();
  };
  const std::string big(5000, 'b');
  batch(first, "one ", "two|", true);
  batch(second, big, "end|", false);  // takes the area the first batch left
  batch(first, "three ", "four|", false);
  batch(second, "x", "y|", true);
  EXPECT_EQ(first.Sent, "one two|three four|");
  EXPECT_EQ(second.Sent, big + "end|xy|");
}

// The write lock: batches and single writes from many threads come out whole,
// in each thread's order, whether the lock was free or had to be waited for.
TEST(IdIOHandler, WritersOnManyThreadsNeverInterleave) {
  TCaptureHandler handler;
  constexpr int kThreads = 6, kRecords = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kRecords; ++n) {
        const std::string head = std::to_string(t) + ":" + std::to_string(n) + "[";
        const std::string body(size_t(n % 97), char('a' + t));
        auto write = [&](const std::string& AText) {
          handler.Write(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
        };
        if (n % 2) {
          handler.WriteBufferOpen(-1);  // a batch: the writes nest inside its hold
          write(head);
          write(body);
          write("]|");
          handler.WriteBufferClose();
        } else {
          write(head + body + "]|");
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  std::vector<int> next(kThreads, 0);
  size_t at = 0, records = 0;
  while (at < handler.Sent.size()) {
    const size_t end = handler.Sent.find('|', at);
    ASSERT_NE(end, std::string::npos);
    const std::string record = handler.Sent.substr(at, end - at);
    at = end + 1;
    const int t = std::stoi(record);
    const int n = std::stoi(record.substr(record.find(':') + 1));
    ASSERT_EQ(n, next[size_t(t)]++) << record;
    EXPECT_EQ(record, std::to_string(t) + ":" + std::to_string(n) + "[" +
                          std::string(size_t(n % 97), char('a' + t)) + "]");
    ++records;
  }
  EXPECT_EQ(records, size_t(kThreads * kRecords));
}

// The engine's sends: two pieces leave as one stream in their order, and an
// empty piece (on either side, even without an area) adds nothing.
TEST(IdSocketCalls, PiecesLeaveJoinedInTheirOrder) {
  struct TCase {
    const char* First;
    const char* Second;
  };
  const TCase cases[] = {{"head", "payload"},  {"", "payload"},   {"head", ""},
                         {nullptr, "payload"}, {"head", nullptr}, {nullptr, nullptr}};
  for (const TCase& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const size_t first = c.First ? std::strlen(c.First) : 0;
    const size_t second = c.Second ? std::strlen(c.Second) : 0;
    const std::string expected = std::string(c.First ? c.First : "") + (c.Second ? c.Second : "");
    EXPECT_EQ(IdSendPairCall(pair[0], c.First, first, c.Second, second, MSG_NOSIGNAL),
              ptrdiff_t(expected.size()));
    EXPECT_EQ(IdSendCall(pair[0], "|", 1, MSG_NOSIGNAL), 1);
    ::shutdown(pair[0], SHUT_WR);  // a lost piece ends the read instead of stalling it
    char got[64] = {};
    size_t have = 0;
    for (ssize_t n; (n = ::recv(pair[1], got + have, sizeof(got) - have, 0)) > 0;)
      have += size_t(n);
    EXPECT_EQ(std::string(got, have), expected + "|");
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(IdBuffer, PeekStringStopsAtItsBound) {
  TIdBuffer buffer;
  EXPECT_EQ(buffer.PeekString(10), "");
  buffer.Write(reinterpret_cast<const uint8_t*>("head and more"), 13);
  EXPECT_EQ(buffer.PeekString(4), "head");
  EXPECT_EQ(buffer.PeekString(100), "head and more");
  EXPECT_EQ(buffer.Size(), 13u);
}

}  // namespace
}  // namespace kzt
