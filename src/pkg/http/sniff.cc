#include "http/sniff.h"

#include <cstdint>

namespace http {

namespace {

using Bytes = std::string_view;

// White space as the sniffing rules define it (no vertical tab).
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Bytes that never occur in text: C0 controls except TAB, LF, FF, CR and ESC.
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

size_t skipWS(Bytes d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) i++;
  return i;
}

// A pattern with a mask: data byte & mask byte must equal the pattern byte.
struct Masked {
  Bytes mask;
  Bytes pattern;
  bool skipWS;
};

bool matches(const Masked& m, Bytes d) {
  if (m.skipWS) d.remove_prefix(skipWS(d));
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); i++) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag or comment opener after optional white space, letters in any
// case, followed by a byte that ends a tag name (space or ">").
bool matchesHTML(Bytes pattern, Bytes d) {
  d.remove_prefix(skipWS(d));
  if (d.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    unsigned char b = static_cast<unsigned char>(d[i]);
    if (p >= 'A' && p <= 'Z') b &= 0xDF;  // fold the data's letters to upper case
    if (b != p) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[pattern.size()]);
  return end == ' ' || end == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchesMP4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isText(Bytes d) {
  for (size_t i = skipWS(d); i < d.size(); i++) {
    if (isBinary(static_cast<unsigned char>(d[i]))) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

constexpr Bytes kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--",
};

struct MaskedSig {
  Masked m;
  std::string_view type;
};

// In the order the standard tries them; the first match wins.
const MaskedSig kAfterHTML[] = {
    {{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true}, "text/xml; charset=utf-8"},
    {{"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false}, "application/pdf"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false}, "application/postscript"},
    // Byte-order marks.
    {{"\xFF\xFF"sv, "\xFE\xFF"sv, false}, "text/plain; charset=utf-16be"},
    {{"\xFF\xFF"sv, "\xFF\xFE"sv, false}, "text/plain; charset=utf-16le"},
    {{"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, false}, "text/plain; charset=utf-8"},
    // Images.
    {{"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false}, "image/x-icon"},
    {{"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false}, "image/x-icon"},
    {{"\xFF\xFF"sv, "BM"sv, false}, "image/bmp"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false}, "image/gif"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false}, "image/gif"},
    {{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false},
     "image/webp"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false}, "image/png"},
    {{"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false}, "image/jpeg"},
    // Audio and video (MP4 is matched separately, after these).
    {{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false},
     "audio/aiff"},
    {{"\xFF\xFF\xFF"sv, "ID3"sv, false}, "audio/mpeg"},
    {{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false}, "application/ogg"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false}, "audio/midi"},
    {{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false},
     "video/avi"},
    {{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false},
     "audio/wave"},
};

const MaskedSig kAfterMP4[] = {
    {{"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false}, "video/webm"},
    // Fonts. Embedded OpenType has its "LP" magic at offset 34.
    {{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
      false},
     "application/vnd.ms-fontobject"},
    {{"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false}, "font/ttf"},
    {{"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false}, "font/otf"},
    {{"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false}, "font/collection"},
    {{"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false}, "font/woff"},
    {{"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false}, "font/woff2"},
    // Archives.
    {{"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false}, "application/x-gzip"},
    {{"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false}, "application/zip"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false}, "application/x-rar-compressed"},
    {{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false}, "application/x-rar-compressed"},
    {{"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false}, "application/wasm"},
};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLen);
  for (Bytes tag : kHTMLTags) {
    if (matchesHTML(tag, d)) return kHTML;
  }
  for (const auto& s : kAfterHTML) {
    if (matches(s.m, d)) return s.type;
  }
  if (matchesMP4(d)) return "video/mp4";
  for (const auto& s : kAfterMP4) {
    if (matches(s.m, d)) return s.type;
  }
  if (isText(d)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace http
