// The library's JSON document model: a document is an ordered list of named
// nodes; a node holds a scalar as its literal text or a nested document.
// The reader is lenient ("#" comments, optional commas, literals in any
// case) and never raises: malformed input leaves what was read before the
// fault. The writer is compact. Scalars keep their text as written: string
// escapes are neither decoded on reading nor added on writing (set
// EscapeStrings to escape values as they are added). Member names are read
// as every JSON parser reads them, escapes decoded ("e\u0078p" is the name
// exp), unless the decoded name holds a character that a name must carry
// escaped (a quote, a backslash, a control character): such a name keeps
// its text as written, so that writing it again gives valid JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kzt {

enum TkztJSONtype {
  kztJSONUndefined,
  kztJSONObject,
  kztJSONList,
  kztJSONString,
  kztJSONNumber,
  kztJSONBoolean,
  kztJSONNull
};

class IkztObjectJSON;

class IkztJSON {
 public:
  virtual ~IkztJSON() = default;
  virtual int32_t GetCount() = 0;
  virtual std::shared_ptr<IkztObjectJSON> GetNode(const std::string& Name) = 0;
  virtual void SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) = 0;
  virtual bool GetIsArray() = 0;
  virtual void SetIsArray(bool Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name,
                                                  const std::string& Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, int32_t Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, int64_t Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, double Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, bool Value) = 0;
  // Without this a string literal would pick the Boolean overload.
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, const char* Value) {
    return AddPair(Name, std::string(Value));
  }
  virtual std::shared_ptr<IkztObjectJSON> AddObject(const std::string& Name,
                                                    const std::string& JSON) = 0;
  virtual std::shared_ptr<IkztObjectJSON> AddArray(const std::string& Name,
                                                   const std::string& JSON) = 0;
  virtual void Clear() = 0;
  virtual void Read(const std::string& Text) = 0;
  virtual std::string GetText() = 0;
};

class IkztObjectJSON {
 public:
  virtual ~IkztObjectJSON() = default;
  virtual std::shared_ptr<IkztJSON> GetJSONObject() = 0;
  virtual TkztJSONtype GetJSONType() = 0;
  virtual void SetJSONObject(std::shared_ptr<IkztJSON> Value) = 0;
  virtual void SetJSONType(TkztJSONtype Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> GetNode(const std::string& Name) = 0;
  virtual void SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) = 0;
  virtual std::shared_ptr<IkztObjectJSON> GetItem(int32_t Index) = 0;
  virtual void SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) = 0;
  virtual std::string GetValue() = 0;
  virtual void SetValue(const std::string& Value) = 0;
  virtual int32_t GetCount() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& Value) = 0;
  virtual void Clear() = 0;
};

class TkztJSON;

// One node of a document.
class TkztObjectJSON : public IkztObjectJSON {
 public:
  TkztObjectJSON() = default;

  std::shared_ptr<IkztJSON> GetJSONObject() override;
  TkztJSONtype GetJSONType() override { return FJSONType; }
  void SetJSONObject(std::shared_ptr<IkztJSON> Value) override { FJSONObject = std::move(Value); }
  void SetJSONType(TkztJSONtype Value) override { FJSONType = Value; }
  std::shared_ptr<IkztObjectJSON> GetNode(const std::string& Name) override;
  void SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) override;
  std::shared_ptr<IkztObjectJSON> GetItem(int32_t Index) override;
  void SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) override;
  std::string GetValue() override;
  void SetValue(const std::string& Value) override { FValue = Value; }
  int32_t GetCount() override;
  std::string GetName() override { return FName; }
  void SetName(const std::string& Value) override { FName = Value; }
  void Clear() override { FJSONObject.reset(); }

  // A string value is written inside double quotes (embedded JSON is not).
  bool GetQuoted() const { return FQuoted; }

 private:
  friend class TkztJSON;
  friend struct TkztJSONReader;

  bool FQuoted = true;
  std::string FValue;
  std::string FName;
  std::shared_ptr<IkztJSON> FJSONObject;
  TkztJSONtype FJSONType = kztJSONUndefined;
};

// A document: an object, or an array whose nodes are unnamed elements.
class TkztJSON : public IkztJSON {
 public:
  TkztJSON() = default;
  ~TkztJSON() override;

  using IkztJSON::AddPair;
  int32_t GetCount() override { return static_cast<int32_t>(FData.size()); }
  std::shared_ptr<IkztObjectJSON> GetNode(const std::string& Name) override;
  void SetNode(const std::string& Name, std::shared_ptr<IkztObjectJSON> Value) override;
  std::shared_ptr<IkztObjectJSON> GetItem(int32_t Index) override;
  void SetItem(int32_t Index, std::shared_ptr<IkztObjectJSON> Value) override;
  bool GetIsArray() override { return FIsArray; }
  void SetIsArray(bool Value) override { FIsArray = Value; }
  // In an object, a name that exists already has its node's value replaced
  // (kind, quoting and escaping follow the new value); in an array every
  // call appends.
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name,
                                          const std::string& Value) override;
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, int32_t Value) override;
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, int64_t Value) override;
  // NaN and the infinities have no JSON form: they are stored as null.
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, double Value) override;
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name, bool Value) override;
  // A null node.
  std::shared_ptr<IkztObjectJSON> AddPair(const std::string& Name);
  std::shared_ptr<IkztObjectJSON> AddObject(const std::string& Name,
                                            const std::string& JSON) override;
  std::shared_ptr<IkztObjectJSON> AddArray(const std::string& Name,
                                           const std::string& JSON) override;
  void Clear() override { FData.clear(); }
  // Never raises; see the unit comment.
  void Read(const std::string& Text) override;
  std::string GetText() override;

  virtual std::string WriteItem(const std::shared_ptr<IkztObjectJSON>& Node, bool InArray);
  static std::string EscapeString(const std::string& Value);

  // Escape names and string values as they are added.
  bool EscapeStrings = false;
  // Deepest nesting the reader accepts; deeper text is malformed.
  int32_t MaxDepth = 512;

 private:
  friend struct TkztJSONReader;
  std::shared_ptr<IkztObjectJSON> Put(const std::string& Name, TkztJSONtype Kind, std::string Value,
                                      bool Quoted, std::shared_ptr<IkztJSON> Nested);

  bool FIsArray = false;
  std::vector<std::shared_ptr<IkztObjectJSON>> FData;
};

// A new empty document.
// The text of a JSON string's body with its escapes decoded (\uXXXX to
// UTF-8, surrogate pairs joined). False, with AOut unspecified, for an
// escape that is not one of JSON's or a surrogate that has no partner.
bool kztJSONUnescape(std::string_view ARaw, std::string& AOut);

std::shared_ptr<IkztJSON> kztGetJSONInstance();
// Drops the caller's reference; the document goes with its last reference.
void kztFreeJSONInstance(std::shared_ptr<IkztJSON>& Instance);

}  // namespace kzt
