/*
 * Picks the content type for a file name by cutting off the directory part, taking what follows
 * the last dot, lowering its letters and searching a fixed table by bisection. Names without a
 * usable extension and extensions missing from the table all end at the same default type. The
 * table is constant and the function keeps no state, so calls from several threads do not affect
 * each other.
 */
#include "platform/net/IdMIME.h"

#include <algorithm>
#include <array>

namespace kzt {

namespace {

struct TMimeEntry {
  std::string_view Ext;  // lower case, without the dot; the table is sorted by it
  std::string_view Type;
};

// The search is a bisection, so a new row must go in at its byte-order place (digits before
// letters, as in m4a before map), and the array size must grow with it.
constexpr std::array<TMimeEntry, 62> kMimeTable{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

}  // namespace

std::string GetMIMETypeFromFile(std::string_view AFileName) {
  constexpr std::string_view kDefault = "application/octet-stream";
  // The directory goes first, so that a dot in it is not taken for the extension's: "v1.2/readme"
  // has no extension.
  size_t slash = AFileName.find_last_of("/\\");
  if (slash != std::string_view::npos) AFileName.remove_prefix(slash + 1);
  size_t dot = AFileName.rfind('.');
  // A name ending in its dot counts as having no extension, while ".png" counts as png.
  if (dot == std::string_view::npos || dot + 1 >= AFileName.size()) return std::string(kDefault);
  std::string_view ext = AFileName.substr(dot + 1);
  // The longest key has six characters, so this limit changes no result and only keeps the copy
  // below small.
  if (ext.size() > 16) return std::string(kDefault);
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto it = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), lower,
                             [](const TMimeEntry& E, const std::string& K) { return E.Ext < K; });
  // The search stops at the first key not below the wanted one, so "jpe" lands on "jpeg"; only an
  // equal key is a match.
  if (it != kMimeTable.end() && it->Ext == lower) return std::string(it->Type);
  return std::string(kDefault);
}

}  // namespace kzt
