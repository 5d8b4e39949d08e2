// String lists and streams, shaped after the runtime library's classes that
// the library's code was written against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(EReadError, EStreamError);
KZT_DECLARE_EXCEPTION(EWriteError, EStreamError);
KZT_DECLARE_EXCEPTION(EFCreateError, EStreamError);

enum TDuplicates { dupIgnore, dupAccept, dupError };

// ---- String lists ------------------------------------------------------------

class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = default;
  TStrings& operator=(const TStrings&) = default;
  virtual ~TStrings() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Index out of range raises EListError.
  const std::string& Strings(int AIndex) const;
  const std::string& operator[](int AIndex) const { return Strings(AIndex); }
  virtual void SetStrings(int AIndex, const std::string& S);

  // Adds at the end (a sorted list puts it in its place); returns the index.
  virtual int Add(const std::string& S);
  void AddStrings(const TStrings& AStrings);
  virtual void Insert(int AIndex, const std::string& S);
  void Delete(int AIndex);
  void Clear() { FItems.clear(); }
  // Room for ACount items, so that adding them does not grow the list again.
  void Reserve(size_t ACount) { FItems.reserve(ACount); }
  void Assign(const TStrings& ASource);
  void Exchange(int AIndex1, int AIndex2);

  // Case-insensitive unless CaseSensitive is set; -1 when absent.
  virtual int IndexOf(const std::string& S) const;
  // Index of the first "name=value" item whose name equals AName (same rule).
  int IndexOfName(const std::string& AName) const;
  // Name part of a "name=value" item; empty when the item has no separator.
  std::string Names(int AIndex) const;
  std::string ValueFromIndex(int AIndex) const;
  // Value of the first item named AName; empty when absent.
  std::string Values(const std::string& AName) const;
  // Sets the named item's value; an empty value deletes the item.
  void SetValues(const std::string& AName, const std::string& AValue);

  // Items joined by Delimiter; an item holding the delimiter or the quote
  // character (or, unless StrictDelimiter, a blank or control character) is
  // quoted with QuoteChar, quote characters inside doubled.
  std::string GetDelimitedText() const;
  // Splits at Delimiter; quoted items may hold delimiters and doubled quotes.
  // Unless StrictDelimiter, blanks also split and surround items.
  void SetDelimitedText(std::string_view AValue);
  // DelimitedText with "," and '"' and blanks splitting.
  std::string GetCommaText() const;
  void SetCommaText(std::string_view AValue);
  // Each item followed by LineBreak; setting splits at CR LF, CR or LF.
  std::string GetText() const;
  void SetText(std::string_view AValue);

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  char Delimiter = ',';
  bool StrictDelimiter = false;
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  std::string LineBreak = "\r\n";
  bool CaseSensitive = false;

 protected:
  int CompareStrings(const std::string& A, const std::string& B) const;
  void CheckIndex(int AIndex, bool AAllowEnd = false) const;

  std::vector<std::string> FItems;
};

class TStringList : public TStrings {
 public:
  // A sorted list keeps its items in order (case-insensitive unless
  // CaseSensitive); Duplicates decides what Add does with an equal item.
  bool GetSorted() const { return FSorted; }
  void SetSorted(bool AValue);
  void Sort();
  // Binary search in a sorted list: true when found; AIndex is where S is or
  // would go.
  bool Find(const std::string& S, int& AIndex) const;

  int Add(const std::string& S) override;
  // A sorted list refuses positional changes with EListError.
  void Insert(int AIndex, const std::string& S) override;
  void SetStrings(int AIndex, const std::string& S) override;
  int IndexOf(const std::string& S) const override;

  TDuplicates Duplicates = dupIgnore;

 private:
  bool FSorted = false;
};

// ---- Streams -----------------------------------------------------------------

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes; the sharing flags are accepted and ignored.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmCreate = 0xFF00;

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Return how many bytes were moved (fewer at the end of the stream).
  virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
  virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  virtual void SetSize(int64_t ASize) = 0;

  virtual int64_t GetSize();
  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, soBeginning); }

  // All or nothing: EReadError / EWriteError when the stream falls short.
  void ReadBuffer(void* ABuffer, int64_t ACount);
  void WriteBuffer(const void* ABuffer, int64_t ACount);
  int64_t Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount);
  int64_t Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount);
  void WriteBuffer(const TBytes& ABuffer) {
    WriteBuffer(ABuffer.data(), static_cast<int64_t>(ABuffer.size()));
  }
  // Copies ACount bytes from ASource's position; 0 copies all of ASource from its start.
  int64_t CopyFrom(TStream& ASource, int64_t ACount);
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  void SetSize(int64_t ASize) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();
  // Takes over ASource's bytes without copying them; ASource is left empty
  // and both positions are 0.
  void TakeFrom(TMemoryStream& ASource);
  void LoadFromStream(TStream& AStream);
  void SaveToStream(TStream& AStream);
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName);

 protected:
  TBytes FData;  // exactly Size bytes
  int64_t FPosition = 0;
};

class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes ABytes) { FData = std::move(ABytes); }
  // The content, exactly Size bytes.
  const TBytes& Bytes() const { return FData; }
};

class TStringStream : public TBytesStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view AString)
      : TBytesStream(TBytes(AString.begin(), AString.end())) {}
  std::string DataString() const { return std::string(FData.begin(), FData.end()); }
  void WriteString(std::string_view S) { WriteBuffer(S.data(), static_cast<int64_t>(S.size())); }
  // Up to ACount bytes from the position.
  std::string ReadString(int64_t ACount);
};

class TFileStream : public TStream {
 public:
  // fmCreate creates or truncates; otherwise the file must exist. Failures
  // raise EFCreateError / EFOpenError with the system's reason.
  TFileStream(const std::string& AFileName, uint16_t AMode);
  // Takes over a descriptor opened elsewhere (at its start), closed with the stream.
  TFileStream(int AHandle, const std::string& AFileName);
  ~TFileStream() override;

  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  // The position is kept here, so asking for it costs no system call.
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  // The file's size now (one fstat), the position unchanged.
  int64_t GetSize() override;
  void SetSize(int64_t ASize) override;

  const std::string FileName;

 private:
  int FHandle = -1;
  int64_t FPosition = 0;  // where the descriptor's offset stands
};

}  // namespace kzt
