// The built-in browser files: the registry of the file names the server
// answers to, the base of the file classes, and the loading of program
// resources as text or stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kzt {

class TStream;

// One built-in file; its content is made when the file is asked for.
class TkztWSHTTPResponse_Base {
 public:
  virtual ~TkztWSHTTPResponse_Base() = default;
  virtual std::string GetContent() = 0;
  // The file name the class answers to; empty in the base.
  static std::string GetFileName() { return {}; }
};

class TkztWSHTTPResponse {
 public:
  using TFileNameFunc = std::string (*)();
  using TCreateFunc = std::unique_ptr<TkztWSHTTPResponse_Base> (*)();
  struct TFileClass {
    TFileNameFunc FileName;
    TCreateFunc Create;
  };

  // Appends a file class (no duplicate check). The library's own classes
  // are in the list before anything else; programs add theirs before their
  // server starts.
  static void RegisterFileName(TFileNameFunc AFileName, TCreateFunc ACreate);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(&T::GetFileName, &Create<T>);
  }
  template <class T>
  static std::unique_ptr<TkztWSHTTPResponse_Base> Create() {
    return std::make_unique<T>();
  }
  // AFileName: names separated by commas. For each name, the content of the
  // first class whose file name equals it (ASCII letters in any case)
  // followed by CR LF; unknown names add nothing.
  static std::string GetResponseMessage(const std::string& AFileName);
};

// What a request line asks of the built-in files.
enum TkztBuiltInFileKind {
  bfNone,        // not a built-in file request
  bfScript,      // "GET *.js *": FileNames with the fallback scripts in front
  bfPage,        // "GET *.html *"
  bfStyle,       // "GET *.css *"
  bfFlashMovie,  // "GET *WebSocketMain.swf *"
  bfFavicon      // "GET *favicon*"
};
struct TkztBuiltInFileRequest {
  TkztBuiltInFileKind Kind = bfNone;
  std::string FileNames;  // comma list for GetResponseMessage
  std::string ContentType;
};
// Classifies a request line (masks ignore case). For exactly
// "kztWebSockets.js" the EventSource script (ASSE) and the Flash script
// (AFlash) are put in front, in that order.
TkztBuiltInFileRequest kztMatchBuiltInFile(const std::string& AGETLine, bool AFlash, bool ASSE);
// AContent with "{%host%}", "{%port%}" and "{%ssl%}" replaced everywhere,
// in any letter case.
std::string kztReplaceBuiltInPlaceholders(const std::string& AContent, const std::string& AHost,
                                          const std::string& APort, const std::string& ASSL);

// The whole RCDATA resource as text; empty for an empty name. Raises
// EResNotFound for a resource the program does not carry.
std::string kztGetResourceText(const std::string& AResourceName);
// Replaces AStream's content by the resource, positioned at 0; false for an
// empty name or a missing resource.
bool kztGetResourceStream(const std::string& AResourceName, TStream& AStream);

}  // namespace kzt
