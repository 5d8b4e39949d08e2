// Where the first request of a connection ends in the bytes received so far,
// and what may follow its head: the reader both server roads share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kzt {

// Where the first request of a connection ends in the bytes received so far.
struct TkztRequestHead {
  // The head is whole: classify it now.
  bool Complete = false;
  // Bytes of the head, its terminator included (the blank line, the NUL of a
  // Flash policy request, the HTTP/2 preface); what follows belongs to the
  // protocol the request opens.
  size_t Size = 0;
  // The head's text without its terminator, for splitting into lines.
  std::string_view Text;
  // Whole only because ALimit bytes arrived without its end.
  bool Truncated = false;
};

// Decides whether ABuffer holds a whole first request. A head is whole at its
// blank line, at the NUL after "<policy-file-request/>", after the 24 bytes of
// the HTTP/2 preface, or when ALimit bytes have arrived without an end (it is
// then Truncated, and the server refuses it). Bytes that cannot begin an HTTP
// request, a Flash policy request or the HTTP/2 preface (a raw-TCP protocol)
// are whole as soon as their first line ends, or at once when they are not
// text, so such peers are not held waiting for a blank line that never comes.
TkztRequestHead kztFindRequestHead(std::string_view ABuffer, size_t ALimit);

// Bytes a whole head (its text, as kztFindRequestHead gives it) still needs
// behind it before it can be handled without waiting: the eight key bytes of
// a Hixie-76 upgrade, or the body of a request with a Content-Length of at
// most AMaxBody (a larger or unreadable length needs none: the request is
// refused as it stands). A server whose passes may not wait (the event
// engine) keeps such a request buffered until these bytes are there.
size_t kztBytesDueAfterHead(std::string_view AHeadText, int64_t AMaxBody);

// Header lines of a head's text (the lines after the request line that hold
// anything).
size_t kztHeadHeaderLines(std::string_view AHeadText);

}  // namespace kzt
