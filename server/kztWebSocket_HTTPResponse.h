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

// The whole RCDATA resource as text; empty for an empty name. Raises
// EResNotFound for a resource the program does not carry.
std::string kztGetResourceText(const std::string& AResourceName);
// Replaces AStream's content by the resource, positioned at 0; false for an
// empty name or a missing resource.
bool kztGetResourceStream(const std::string& AResourceName, TStream& AStream);

}  // namespace kzt
