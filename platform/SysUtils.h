// Runtime-library basics shared by every unit: byte arrays, the exception
// hierarchy and the conversions that raise EConvertError.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kzt {

using TBytes = std::vector<uint8_t>;

// Base of every failure the library raises. Some code decides by class name,
// so each class reports its own name through ClassName().
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  ~Exception() override = default;
  const char* what() const noexcept override { return Message.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

  std::string Message;
};

// Declares an exception class deriving from `Base` whose ClassName() is its own name.
#define KZT_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

KZT_DECLARE_EXCEPTION(EConvertError, Exception);
KZT_DECLARE_EXCEPTION(EListError, Exception);
KZT_DECLARE_EXCEPTION(EStreamError, Exception);
KZT_DECLARE_EXCEPTION(EFOpenError, EStreamError);

}  // namespace kzt
