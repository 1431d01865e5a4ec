/*
 * Checks sniffContentType with one sample per signature plus edge cases for white space, tag
 * terminators, masked bytes and the text fallback, then checks that only the first kSniffLen bytes
 * are examined. Inputs are built with the ""s literal so embedded NUL bytes are kept, since many
 * signatures start with or contain them.
 */
#include "http/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::string_literals;

// Table-driven: each row names an input and the exact media type string expected, including any
// charset parameter.
TEST(SniffContentType, Signatures) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because rows such as "ico", "ttf" and "wasm" begin
    // with NUL bytes that strlen would treat as the end.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", ""s, "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>\n<html>"s, "text/html; charset=utf-8"},
      {"doctype upper, leading ws", " \t\r\n<!DOCTYPE HTML>"s, "text/html; charset=utf-8"},
      {"html tag mixed case", "<HtMl><body>"s, "text/html; charset=utf-8"},
      {"tag ended by space", "<p class=x>"s, "text/html; charset=utf-8"},
      {"comment", "<!-- x -->"s, "text/html; charset=utf-8"},
      {"tag without terminator at end", "<html"s, "text/plain; charset=utf-8"},
      {"tag prefix of a longer name", "<bodyx>"s, "text/plain; charset=utf-8"},
      {"vertical tab is not white space", "\v<html>"s, "application/octet-stream"},
      {"xml", "\n<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML"s, "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3"s, "application/pdf"},
      {"pdf after ws is not pdf", " %PDF-1.7"s, "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
      {"mp3 id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg needs version 0", "OggS\x01\x02"s, "application/octet-stream"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x10\x00\x00\x41VI LIST"s, "video/avi"},
      {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp42"s, "video/mp4"},
      {"mp4 brand only in minor version", "\x00\x00\x00\x10" "ftypisommp40"s, "application/octet-stream"},
      {"mp4 box longer than data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"eot", std::string(34, '\x01') + "LP" + "\x00\x01"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
      {"plain text", "hello, world\n"s, "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich\n"s, "text/plain; charset=utf-8"},
      {"text with ESC and FF", "a\x1B[0m\x0C"s, "text/plain; charset=utf-8"},
      {"javascript", "function f() { return 1; }\n"s, "text/plain; charset=utf-8"},
      {"nul byte", "abc\x00" "def"s, "application/octet-stream"},
      {"other control byte", "abc\x01"s, "application/octet-stream"},
      {"vertical tab is binary", "abc\x0B"s, "application/octet-stream"},
  };
  // EXPECT_EQ keeps going after a mismatch, and the streamed name tells which row failed, so one
  // broken signature does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.name;
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  // Exactly kSniffLen letters, filling the 512-byte window with text and nothing else.
  std::string text(kSniffLen, 'a');
  // The NUL lands at index 512, one past the window, so substr drops it and the input still sniffs
  // as text.
  EXPECT_EQ(sniffContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the window, so this NUL is seen and makes the content
  // binary.
  text[kSniffLen - 1] = '\0';
  EXPECT_EQ(sniffContentType(text), "application/octet-stream");
  // A signature must lie within the window too.
  std::string late(kSniffLen - 2, ' ');
  // After truncation the window holds 510 spaces then "<h". matchesHTML skips the spaces and is
  // left with two bytes, too short for any tag plus its terminator; those bytes are not binary, so
  // the result is plain text.
  EXPECT_EQ(sniffContentType(late + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
