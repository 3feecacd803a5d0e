#include "api/itunes/VBScriptAnswer.h"

#include <algorithm>
#include <cctype>

#include "api/PlayerStateRecord.h"
#include "api/ProcessLauncher.h"
#include "platform/Text.h"

namespace brelvox::vbscript {

namespace {

// The last line prints the same text as kMarker, so both must change together. It comes after
// CreateObject, so a script that stops there prints no marker.
const char* const kHeader =
    R"vbs(Set fso = CreateObject ("Scripting.FileSystemObject"))vbs" "\r\n"
    R"vbs(Set stdout = fso.GetStandardStream (1))vbs" "\r\n"
    R"vbs(Dim iTunesApp)vbs" "\r\n"
    R"vbs(Set iTunesApp = CreateObject("iTunes.Application"))vbs" "\r\n"
    R"vbs(stdout.WriteLine "$%@BEGINOUT$%@")vbs" "\r\n";

// The state line is one line of VBScript, cut here only to stay readable. The names go through
// JsonText, defined after it (VBScript knows its procedures before it runs the first line): a quote, a
// backslash and everything outside printable ASCII become \u escapes, so every name reads back exactly,
// whatever code page the console writes in.
const char* const kFooter =
    "\r\n"
    R"vbs(stdout.WriteLine "{""artist"": """ + JsonText(iTunesApp.CurrentTrack.Artist) + """, ""title"": """ +  )vbs"
    R"vbs(JsonText(iTunesApp.CurrentTrack.Name) + """, ""playerState"": " +  CStr(iTunesApp.PlayerState)  + ", )vbs"
    R"vbs(""position"": " + CStr(iTunesApp.PlayerPosition) + ", ""duration"": " +  )vbs"
    R"vbs(CStr(iTunesApp.CurrentTrack.Duration)+ ", ""volume"": " +  CStr(iTunesApp.SoundVolume) + ", )vbs"
    R"vbs(""shuffle"": " +  CStr(iTunesApp.CurrentPlaylist.Shuffle) + ", ""repeat"": " +  )vbs"
    R"vbs(CStr(iTunesApp.CurrentPlaylist.SongRepeat > 0) + "}")vbs" "\r\n"
    R"vbs(Function JsonText(s))vbs" "\r\n"
    R"vbs(Dim i, code, out)vbs" "\r\n"
    R"vbs(s = "" & s)vbs" "\r\n"
    R"vbs(out = "")vbs" "\r\n"
    R"vbs(For i = 1 To Len(s))vbs" "\r\n"
    R"vbs(code = AscW(Mid(s, i, 1)))vbs" "\r\n"
    R"vbs(If code < 0 Then code = code + 65536)vbs" "\r\n"
    R"vbs(If code < 32 Or code > 126 Or code = 34 Or code = 92 Then)vbs" "\r\n"
    R"vbs(out = out & "\u" & Right("000" & Hex(code), 4))vbs" "\r\n"
    R"vbs(Else)vbs" "\r\n"
    R"vbs(out = out & Mid(s, i, 1))vbs" "\r\n"
    R"vbs(End If)vbs" "\r\n"
    R"vbs(Next)vbs" "\r\n"
    R"vbs(JsonText = out)vbs" "\r\n"
    R"vbs(End Function)vbs";

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool equalsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  return true;
}

// The code of a \u escape at text[at], or -1 when none stands there.
int escapeAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int code = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                      : std::isxdigit(static_cast<unsigned char>(text[i]))
                          ? std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10
                          : -1;
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

bool isHighSurrogate(int code) { return code >= 0xD800 && code <= 0xDBFF; }
bool isLowSurrogate(int code) { return code >= 0xDC00 && code <= 0xDFFF; }

}  // namespace

const char* const kMarker = "$%@BEGINOUT$%@";

std::string buildScript(std::string_view command) {
  std::string script = kHeader;
  script += command;
  // The footer starts with its own line break, so the command needs none; an empty command leaves
  // a blank line.
  script += kFooter;
  return script;
}

// VBScript writes True and False, which JSON rejects. Words outside string literals are compared
// whole: "title": "True", "shuffle": True keeps the title and changes the flag to true.
std::string normaliseBooleans(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A string literal is copied as it stands, escapes included.
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // An unclosed literal can carry end past the text, and the minimum brings it back: for a
      // quote followed by ab, end is 3, then 4, then 3 again.
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
    } else if (isWordChar(c)) {
      size_t end = i;
      while (end < text.size() && isWordChar(text[end])) ++end;
      std::string_view word = text.substr(i, end - i);
      if (equalsLower(word, "true"))
        out += "true";
      else if (equalsLower(word, "false"))
        out += "false";
      else
        out.append(word);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string mendLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const int code = escapeAt(text, i);
    if (code < 0) {
      // Another escape, the escaped backslash included, is copied whole.
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
    } else if (isHighSurrogate(code) && isLowSurrogate(escapeAt(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out.append(isHighSurrogate(code) || isLowSurrogate(code) ? "\\uFFFD" : text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

Json parseAnswer(std::string_view answer, int64_t nowMillis, const std::string& noConnectionTitle) {
  const size_t marker = answer.find(kMarker);
  if (marker != std::string_view::npos) answer.remove_prefix(marker + std::string_view(kMarker).size());
  const std::string_view kept = text::trim(answer);
  if (kept.empty() || kept.front() != '{') return record::makeErrorRecord(noConnectionTitle, nowMillis);
  auto parsed = json::parse(normaliseBooleans(mendLoneSurrogates(kept)));
  if (!parsed || !parsed->is_object())
    throw ProcessRunError("cscript answer is no JSON object: " + std::string(kept));
  (*parsed)["lastStateFetch"] = nowMillis;
  return *parsed;
}

}  // namespace brelvox::vbscript
