/*
 * Supplies encoders, text matching, random bytes, ticks, paths and URL splitting, and carries
 * calls from other threads to the main thread. The encoders and text helpers work on their
 * arguments alone; the OpenSSL path and the dispatch state are shared, under locks or in atomics.
 * QueueEvent and SynchronizeEvent run a method directly when they are already on the main thread;
 * otherwise Post hands it to the installed dispatcher or, without one, to a built-in queue.
 * CheckSynchronize empties that queue, so without a dispatcher the main thread has to call it
 * regularly, or a SynchronizeEvent caller with neither time limit nor stop request waits on.
 */
#include "base/kyrBase_Helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/kyrBase_Exception.h"

namespace kyr {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigitsLower = "0123456789abcdef";
constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

// Answers -1 for a character that is no hex digit; callers test for a negative value before they
// combine two digits.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Evaluated at compile time into one entry per byte value, so index it with an unsigned char: a
// plain char may be negative for bytes from 0x80 up.
constexpr std::array<bool, 256> UnreservedTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
  }
  return table;
}

constexpr std::array<bool, 256> kUnreserved = UnreservedTable();

// Changes A to Z and nothing else, whatever the locale. Bytes from 0x80 up pass unchanged, so
// comparing UTF-8 text byte by byte through it stays correct.
char LowerAscii(char aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}

// Length of the well-formed UTF-8 sequence at aPos and its code point; a byte that starts no
// well-formed sequence counts as a sequence of one with code point -1.
std::size_t Utf8Sequence(std::string_view aText, std::size_t aPos, long& aCodePoint) {
  const auto lead = static_cast<unsigned char>(aText[aPos]);
  aCodePoint = -1;
  if (lead < 0x80) {
    aCodePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  long value = 0;
  long minimum = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; likewise the
  // four-byte range stops at 0xF4, since higher leads pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text counts as a single bad byte, which also keeps the
  // loop below inside the text.
  if (aPos + length > aText.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(aText[aPos + i]);
    if ((next & 0xC0) != 0x80) return 1;
    value = (value << 6) | (next & 0x3F);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the minimum
  // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  aCodePoint = value;
  return length;
}

// aPos must lie inside the text. The result is at least 1 even for malformed bytes, so a loop that
// advances by it makes progress.
std::size_t Utf8Length(std::string_view aText, std::size_t aPos) {
  long codePoint = 0;
  return Utf8Sequence(aText, aPos, codePoint);
}

}  // namespace

// ---- Digests and encodings ------------------------------------------------------------------------

std::string EncodeBase64Bytes(const void* aData, std::size_t aSize) {
  const auto* data = static_cast<const std::uint8_t*>(aData);
  std::string result;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  result.reserve((aSize + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= aSize; i += 3) {
    const std::uint32_t group =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    result += kBase64Alphabet[(group >> 18) & 0x3F];
    result += kBase64Alphabet[(group >> 12) & 0x3F];
    result += kBase64Alphabet[(group >> 6) & 0x3F];
    result += kBase64Alphabet[group & 0x3F];
  }
  // One byte is left: its 8 bits fill two characters once zero bits are added, and "==" completes
  // the group. "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
  if (aSize - i == 1) {
    const std::uint32_t group = std::uint32_t{data[i]} << 16;
    result += kBase64Alphabet[(group >> 18) & 0x3F];
    result += kBase64Alphabet[(group >> 12) & 0x3F];
    result += "==";
  } else if (aSize - i == 2) {
    // Two bytes are left: 16 bits need three characters and one padding sign, so "Ma" becomes
    // "TWE=".
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    result += kBase64Alphabet[(group >> 18) & 0x3F];
    result += kBase64Alphabet[(group >> 12) & 0x3F];
    result += kBase64Alphabet[(group >> 6) & 0x3F];
    result += '=';
  }
  return result;
}

std::string EncodeBase64(std::string_view aText, bool aUTF8) {
  if (aUTF8) return EncodeBase64Bytes(aText.data(), aText.size());
  // Linux has no ANSI code page; Latin-1 is the 8-bit set whose code points equal Unicode's first 256.
  std::string latin1;
  latin1.reserve(aText.size());
  for (std::size_t pos = 0; pos < aText.size();) {
    long codePoint = 0;
    pos += Utf8Sequence(aText, pos, codePoint);
    // A malformed byte has code point -1 and becomes '?', as does a character above 0xFF. A whole
    // sequence gives one byte: C3 A9 becomes E9, and the three bytes of the euro sign become a
    // single '?'.
    latin1 += (codePoint >= 0 && codePoint <= 0xFF) ? static_cast<char>(codePoint) : '?';
  }
  return EncodeBase64Bytes(latin1.data(), latin1.size());
}

std::string EncodeBase64Hex(std::string_view aHex) {
  TBytes bytes;
  bytes.reserve(aHex.size() / 2);
  // Reads whole pairs, so a last digit without a partner adds no byte.
  for (std::size_t i = 0; i + 1 < aHex.size(); i += 2) {
    const int high = HexValue(aHex[i]);
    const int low = HexValue(aHex[i + 1]);
    if (high < 0 || low < 0) throw Exception("Invalid hexadecimal digits: " + std::string(aHex.substr(i, 2)));
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return EncodeBase64Bytes(bytes.data(), bytes.size());
}

namespace {

// Both hex digits of every byte value, so each byte costs one table read.
constexpr std::array<char, 512> MakeHexPairs() {
  std::array<char, 512> pairs{};
  for (std::size_t i = 0; i < 256; ++i) {
    // The pair for byte b starts at 2 * b: 0xAF is 175, so 'a' stands at 350 and 'f' at 351.
    pairs[2 * i] = kHexDigitsLower[i >> 4];
    pairs[2 * i + 1] = kHexDigitsLower[i & 0x0F];
  }
  return pairs;
}
constexpr std::array<char, 512> kHexPairs = MakeHexPairs();

}  // namespace

std::string BytesToHex(const void* aData, std::size_t aSize) {
  std::string result;
  AppendHex(result, aData, aSize);
  return result;
}

void AppendPercentEncoded(std::string& aTarget, std::string_view aText, std::string_view aAlsoKeep) {
  // Runs of characters that stay are appended whole: ordinary values have nothing to escape.
  std::size_t start = 0;
  // Each pass appends one run of unreserved characters and then deals with the one character that
  // ended it: "a b" appends "a", then "%20", then "b".
  while (start < aText.size()) {
    std::size_t end = start;
    while (end < aText.size() && kUnreserved[static_cast<unsigned char>(aText[end])]) ++end;
    aTarget.append(aText.data() + start, end - start);
    if (end == aText.size()) break;
    const char c = aText[end];
    // The extra characters to keep are looked up only here, after the table has said no, so the
    // common case does not pay for the search.
    if (aAlsoKeep.find(c) != std::string_view::npos) {
      aTarget.push_back(c);
    } else {
      // Works on bytes, not characters: a UTF-8 character such as C3 A9 becomes "%C3%A9". The
      // unsigned type keeps the shift from giving a negative index.
      const auto byte = static_cast<unsigned char>(c);
      const char escaped[3] = {'%', kHexDigitsUpper[byte >> 4U], kHexDigitsUpper[byte & 0x0FU]};
      aTarget.append(escaped, 3);
    }
    start = end + 1;
  }
}

void AppendHex(std::string& aTarget, const void* aData, std::size_t aSize) {
  const auto* data = static_cast<const std::uint8_t*>(aData);
  const std::size_t start = aTarget.size();
  // Grows the text once and then writes in place behind what it already held. aData must not point
  // into aTarget, because the resize may move its storage.
  aTarget.resize(start + aSize * 2);
  char* out = aTarget.data() + start;
  for (std::size_t i = 0; i < aSize; ++i) std::memcpy(out + 2 * i, &kHexPairs[2 * std::size_t{data[i]}], 2);
}

// ---- Bytes and text -------------------------------------------------------------------------------

std::string BytesToText(const TBytes& aBuffer) {
  return {aBuffer.begin(), aBuffer.end()};
}

void AppendBytes(const TBytes& aSource, TBytes& aDest) {
  if (&aSource == &aDest) {  // inserting a vector's own range into it is undefined
    const std::size_t size = aDest.size();
    // The resize comes first because it may move the elements; the iterators for the copy are
    // taken afterwards, and the first half is still the old content.
    aDest.resize(size * 2);
    std::copy_n(aDest.begin(), size, aDest.begin() + static_cast<std::ptrdiff_t>(size));
    return;
  }
  aDest.insert(aDest.end(), aSource.begin(), aSource.end());
}

std::string StringReplaceAll(std::string_view aText, std::string_view aOld, std::string_view aNew) {
  // An empty pattern is found at every position and would never move the search forward, so the
  // text is returned as it is.
  if (aOld.empty()) return std::string(aText);
  std::string result;
  result.reserve(aText.size());
  std::size_t start = 0;
  for (std::size_t found = aText.find(aOld); found != std::string_view::npos;
       found = aText.find(aOld, start)) {
    result.append(aText.substr(start, found - start));
    result.append(aNew);
    // Continues behind the match in the source text, so inserted text is never searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    start = found + aOld.size();
  }
  result.append(aText.substr(start));
  return result;
}

bool SameText(std::string_view aLeft, std::string_view aRight) {
  // The sizes are compared first because std::equal takes its length from the left text and would
  // otherwise read past a shorter right one.
  return aLeft.size() == aRight.size() &&
         std::equal(aLeft.begin(), aLeft.end(), aRight.begin(),
                    [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

bool ContainsText(std::string_view aText, std::string_view aSubText) {
  const auto it = std::search(aText.begin(), aText.end(), aSubText.begin(), aSubText.end(),
                              [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
  // In an empty text the search returns the end even for an empty pattern, so that case needs its
  // own test to count as contained.
  return it != aText.end() || aSubText.empty();
}

bool MatchesMask(std::string_view aText, std::string_view aMask) {
  // Greedy matching that remembers only the last "*": linear backtracking, no exponential blow-up on
  // masks with many stars.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t t = 0;
  std::size_t m = 0;
  // afterStar is the mask position behind the last "*" and starText the text position up to which
  // that star has taken characters; together they are all that is needed to go back.
  std::size_t afterStar = kNone;
  std::size_t starText = 0;
  while (t < aText.size()) {
    // Tested before literals, so a "*" in the mask is a wildcard even where the text has a "*"
    // too. It starts out matching nothing.
    if (m < aMask.size() && aMask[m] == '*') {
      afterStar = ++m;
      starText = t;
      continue;
    }
    if (m < aMask.size()) {
      const std::size_t textLength = Utf8Length(aText, t);
      // A '?' takes one whole UTF-8 character, not one byte; a malformed byte counts as one
      // character.
      if (aMask[m] == '?') {
        t += textLength;
        m += 1;
        continue;
      }
      const std::size_t maskLength = Utf8Length(aMask, m);
      if (maskLength == textLength) {
        bool same = true;
        for (std::size_t i = 0; i < textLength && same; ++i)
          same = LowerAscii(aText[t + i]) == LowerAscii(aMask[m + i]);
        if (same) {
          t += textLength;
          m += maskLength;
          continue;
        }
      }
    }
    if (afterStar == kNone) return false;
    // On a mismatch, or when the mask ends before the text, the last star takes one more character
    // and matching resumes behind it. With "aab" and "*ab", 'b' fails at the second 'a', the star
    // takes the first 'a', and "ab" then fits.
    starText += Utf8Length(aText, starText);
    t = starText;
    m = afterStar;
  }
  while (m < aMask.size() && aMask[m] == '*') ++m;
  // The text is used up here; trailing stars match nothing, and whatever else is left in the mask
  // means no match.
  return m == aMask.size();
}

// Drops bytes from the front until aCount remain; a shorter stream stays as it is, and a count of
// 0 empties it.
void KeepStreamTail(TBytes& aStream, std::size_t aCount) {
  if (aStream.size() <= aCount) return;
  aStream.erase(aStream.begin(), aStream.end() - static_cast<std::ptrdiff_t>(aCount));
}

// Counts bytes, so the cut may fall inside a UTF-8 sequence.
void KeepStreamTail(std::string& aStream, std::size_t aCount) {
  if (aStream.size() <= aCount) return;
  aStream.erase(0, aStream.size() - aCount);
}

// Gives 32 uppercase hex digits without dashes or braces. The fixed bits make the digit at index
// 12 a '4' and the one at index 16 one of 8, 9, A or B.
std::string NewGuid() {
  std::array<std::uint8_t, 16> bytes{};
  GetRandomBytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string result(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    result[2 * i] = kHexDigitsUpper[bytes[i] >> 4];
    result[2 * i + 1] = kHexDigitsUpper[bytes[i] & 0x0F];
  }
  return result;
}

void GetRandomBytes(void* aBuffer, std::size_t aCount) {
  auto* buffer = static_cast<unsigned char*>(aBuffer);
  // The kernel's generator, through getrandom() or, on a kernel without it, /dev/urandom: OpenSSL's would
  // map libcrypto into every plain ws:// client for the few bytes of a handshake key or a mask pool.
  while (aCount > 0) {
    const ssize_t got = getrandom(buffer, aCount, 0);
    // An interrupted call is repeated; any other error leaves the loop for the device below, which
    // fills just the part still open because buffer and aCount have moved on together.
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
    buffer += got;
    aCount -= static_cast<std::size_t>(got);
  }
  if (aCount == 0) return;
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
  // meanwhile.
  const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device < 0) throw Exception("No random bytes available");
  while (aCount > 0) {
    const ssize_t got = read(device, buffer, aCount);
    if (got < 0 && errno == EINTR) continue;
    // An end of file counts as failure too, since repeating a read of 0 bytes would never end. The
    // device is closed before the throw, as nothing else owns the descriptor.
    if (got <= 0) {
      close(device);
      throw Exception("No random bytes available");
    }
    buffer += got;
    aCount -= static_cast<std::size_t>(got);
  }
  close(device);
}

// ---- Time, files ----------------------------------------------------------------------------------

std::uint64_t GetTicks() {
  // The steady clock does not jump when the system time is changed, but its zero point is
  // arbitrary: use the value for differences, not as a date.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::int64_t GetTickDiff(std::uint64_t aOld, std::uint64_t aNew) {
  // The unsigned subtraction wraps and the cast restores the sign, so an aNew before aOld gives a
  // negative result: 500 and 300 give -200.
  return static_cast<std::int64_t>(aNew - aOld);
}

std::string GetApplicationPath() {
  std::error_code error;
  // The link names the running executable whatever the working directory is. If it cannot be read,
  // the result is empty; otherwise it ends in '/', so a file name can be appended directly.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  std::string folder = executable.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

namespace {
std::mutex gOpenSSLPathLock;
std::string gOpenSSLPath;  // under gOpenSSLPathLock
}  // namespace

void SetOpenSSLLibraryPath(std::string_view aPath) {
  std::string path(aPath);
  // An empty path stays empty: adding the slash would turn it into the root folder.
  if (!path.empty() && path.back() != '/') path += '/';
  const std::lock_guard lock(gOpenSSLPathLock);
  gOpenSSLPath = std::move(path);
}

std::string GetOpenSSLLibraryPath() {
  // The lock covers the copy into the result, so a concurrent SetOpenSSLLibraryPath cannot change
  // the text while it is being read.
  const std::lock_guard lock(gOpenSSLPathLock);
  return gOpenSSLPath;
}

// ---- URL ------------------------------------------------------------------------------------------

namespace {

bool IsAlpha(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}
bool IsDigit(char aChar) {
  return aChar >= '0' && aChar <= '9';
}
bool IsUnreserved(char aChar) {
  return IsAlpha(aChar) || IsDigit(aChar) || aChar == '-' || aChar == '.' || aChar == '_' || aChar == '~';
}
bool IsSubDelim(char aChar) {
  return std::string_view("!$&'()*+,;=").find(aChar) != std::string_view::npos;
}

enum class TURLPart { UserInfo, Host, Path, Query };

// RFC 3986 character classes of each part; percent signs must start "%XX".
bool ValidURLPart(std::string_view aText, TURLPart aPart) {
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '%') {
      // Both digits must exist and be hexadecimal: "%4" at the end and "%4G" are refused. Skipping
      // two here and one in the loop header passes the whole escape.
      if (i + 2 >= aText.size() || HexValue(aText[i + 1]) < 0 || HexValue(aText[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    // These characters are allowed in every part; the switch adds what a single part allows
    // besides. Its continue statements belong to the for loop and accept the character.
    if (IsUnreserved(c) || IsSubDelim(c)) continue;
    switch (aPart) {
      case TURLPart::UserInfo:
        if (c == ':') continue;
        return false;
      case TURLPart::Host:
        return false;
      case TURLPart::Path:
        // Bytes from 0x80 up are accepted here and in the query, so unescaped UTF-8 passes there,
        // while user info and host refuse it.
        if (c == ':' || c == '@' || c == '/' || static_cast<unsigned char>(c) >= 0x80) continue;
        return false;
      case TURLPart::Query:
        if (c == ':' || c == '@' || c == '/' || c == '?' || static_cast<unsigned char>(c) >= 0x80) continue;
        return false;
    }
  }
  return true;
}

bool ValidIPv6(std::string_view aText) {
  // inet_pton needs a terminated string, which a view does not promise. The zeroed array supplies
  // the terminator because texts of 64 characters or more are refused.
  std::array<char, 64> text{};
  if (aText.empty() || aText.size() >= text.size()) return false;
  std::copy(aText.begin(), aText.end(), text.begin());
  std::array<unsigned char, 16> address{};
  return inet_pton(AF_INET6, text.data(), address.data()) == 1;
}

}  // namespace

bool ParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams, std::string& aUser, std::string& aPassword) {
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  const std::size_t colon = aURL.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(aURL[0])) return false;
  const std::string_view scheme = aURL.substr(0, colon);
  for (const char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (aURL.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = aURL.substr(colon + 3);

  const std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The delimiter stays at the front of rest, so the later steps can still tell a path from a
  // query or fragment.
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  std::string_view user;
  std::string_view password;
  // The last '@' ends the user info. An earlier one then lies inside it and is refused by the
  // check, so it has to be written as "%40".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!ValidURLPart(userInfo, TURLPart::UserInfo)) return false;
    // The first colon separates the two, so a password may contain colons itself: "u:p:q" gives
    // user "u" and password "p:q".
    const std::size_t split = userInfo.find(':');
    user = userInfo.substr(0, split);
    if (split != std::string_view::npos) password = userInfo.substr(split + 1);
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are needed to tell the address's colons from the port's; the host is returned
    // without them.
    host = authority.substr(1, close - 1);
    if (!ValidIPv6(host)) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (!ValidURLPart(host, TURLPart::Host)) return false;
    if (portColon != std::string_view::npos) {
      port = authority.substr(portColon + 1);
      hasPort = true;
    }
  }
  if (hasPort) {
    unsigned long value = 0;
    for (const char c : port) {
      if (!IsDigit(c)) return false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after every digit, so value stays small and cannot overflow however long the port
      // is. A colon with nothing behind it passes and gives an empty port.
      if (value > 65535) return false;
    }
  }

  const std::size_t hash = rest.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  // The fragment is cut off before the query is looked for, because a '?' behind the '#' belongs
  // to the fragment.
  rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  // The fragment must be well formed too, though it is not handed to the caller.
  if (!ValidURLPart(path, TURLPart::Path) || !ValidURLPart(query, TURLPart::Query) ||
      !ValidURLPart(fragment, TURLPart::Query)) {
    return false;
  }

  // The views still point into aURL, so aURL must not refer to one of the output strings: the
  // first assignment could overwrite the parts still to be copied.
  aProtocol.assign(scheme);
  aHost.assign(host);
  aPort.assign(port);
  aPath = path.empty() ? std::string("/") : std::string(path);
  aParams.assign(query);
  aUser.assign(user);
  aPassword.assign(password);
  return true;
}

bool ParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams) {
  std::string user;
  std::string password;
  return ParseURL(aURL, aProtocol, aHost, aPort, aPath, aParams, user, password);
}

// ---- Main-thread dispatch -------------------------------------------------------------------------

namespace {

// Holds posted calls in order while no dispatcher is installed; CheckSynchronize takes them out.
struct TMainQueue {
  std::mutex Lock;
  std::condition_variable Signal;
  std::deque<TkyrMethod> Items;  // under Lock
};

TMainQueue& MainQueue() {
  // Never destroyed: threads may still queue while the process exits.
  static auto* const queue = new TMainQueue;
  return *queue;
}

// Not owned: nothing here deletes the dispatcher, so it must stay alive as long as a thread may
// still post through it.
std::atomic<TkyrMainThreadDispatcher*> gDispatcher{nullptr};
std::atomic<bool> gMainThreadChosen{false};
std::atomic<std::thread::id> gMainThread{};

bool IsInitialThread() {
  // On Linux the first thread of a process has the process id as its thread id.
  return syscall(SYS_gettid) == getpid();
}

void Post(TkyrMethod aMethod) {
  // Loaded once, so the test and the call use the same pointer even if another thread replaces the
  // dispatcher in between.
  if (TkyrMainThreadDispatcher* dispatcher = gDispatcher.load()) {
    // The library's own posted calls catch everything; this guard keeps a slip of ours from ever
    // reaching the application's event loop, which may abort on it.
    dispatcher->Post([method = std::move(aMethod)]() noexcept {
      try {
        method();
      } catch (...) {  // dropped, as the built-in queue drops it
      }
    });
    return;
  }
  TMainQueue& queue = MainQueue();
  {
    const std::lock_guard lock(queue.Lock);
    queue.Items.push_back(std::move(aMethod));
  }
  queue.Signal.notify_all();
}

bool IsDefaultMainThread() {
  // Until SetMainThread has been called, the process's first thread counts as the main thread.
  if (gMainThreadChosen.load()) return gMainThread.load() == std::this_thread::get_id();
  return IsInitialThread();
}

}  // namespace

void SetMainThreadDispatcher(TkyrMainThreadDispatcher* aDispatcher) {
  // Calls already in the built-in queue are not moved to the new dispatcher; they stay there until
  // CheckSynchronize runs.
  gDispatcher.store(aDispatcher);
}

TkyrMainThreadDispatcher* GetMainThreadDispatcher() {
  return gDispatcher.load();
}

void SetMainThread() {
  // The id is stored before the flag, so a thread that sees the flag set also sees the id.
  gMainThread.store(std::this_thread::get_id());
  gMainThreadChosen.store(true);
}

bool IsMainThread() {
  if (TkyrMainThreadDispatcher* dispatcher = gDispatcher.load()) return dispatcher->IsMainThread();
  return IsDefaultMainThread();
}

void QueueEvent(TkyrMethod aMethod) {
  if (!aMethod) return;
  // On the main thread the method runs at once, ahead of calls already queued, and its exceptions
  // reach the caller. From other threads the call returns without waiting, and exceptions are
  // dropped where the method finally runs.
  if (IsMainThread()) {
    aMethod();
    return;
  }
  Post(std::move(aMethod));
}

namespace {

// What a waiting caller and its posted call share. The call only starts while the caller still waits,
// and the caller only gives up while the call has not started.
struct TSyncCall {
  // Runs from scPending to scRunning to scDone, or from scPending to scAbandoned; both changes out
  // of scPending happen under Lock, so just one side can win.
  enum TState : std::uint8_t { scPending, scRunning, scDone, scAbandoned };
  std::mutex Lock;
  std::condition_variable Signal;
  TState State = scPending;  // under Lock
  std::exception_ptr Error;  // under Lock
};

}  // namespace

void SynchronizeEvent(TkyrMethod aMethod) {
  SynchronizeEvent(std::move(aMethod), 0);
}

bool SynchronizeEvent(TkyrMethod aMethod, int aTimeoutMs, const std::stop_token& aStop) {
  // The result tells whether the method ran: false means the caller gave up before it started, and
  // it will then not run later. An empty method counts as done.
  if (!aMethod) return true;
  if (IsMainThread()) {
    aMethod();
    return true;
  }
  // Shared ownership, because an abandoned call may still sit in the queue after this function has
  // returned.
  auto call = std::make_shared<TSyncCall>();
  Post([call, method = std::move(aMethod)] {
    {
      const std::lock_guard lock(call->Lock);
      if (call->State == TSyncCall::scAbandoned) return;
      call->State = TSyncCall::scRunning;
    }
    std::exception_ptr error;
    try {
      // Runs without the lock, so a stop request or a timeout on the waiting side is not blocked
      // by a long method. Its exception is kept for the waiting thread instead of reaching the
      // main thread's loop.
      method();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(call->Lock);
      call->Error = std::move(error);
      call->State = TSyncCall::scDone;
    }
    call->Signal.notify_all();
  });
  // Made before the lock is taken: it runs at once, on this thread, when the stop is already requested.
  const std::stop_callback wake(aStop, [call] {
    { const std::lock_guard lock(call->Lock); }
    // The stop state is not guarded by Lock. Taking the lock briefly first ensures that the waiter
    // has not just tested its condition without being asleep yet, in which case this wake-up would
    // be lost.
    call->Signal.notify_all();
  });
  std::exception_ptr error;
  {
    std::unique_lock lock(call->Lock);
    const auto startedOrStopped = [&] {
      return call->State != TSyncCall::scPending || aStop.stop_requested();
    };
    // The limit covers the wait for the start, not the run time of the method; 0 or less waits
    // without limit.
    if (aTimeoutMs > 0) {
      call->Signal.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), startedOrStopped);
    } else {
      call->Signal.wait(lock, startedOrStopped);
    }
    // Decided by the state, not by why the wait ended: a call that started just as the time ran
    // out is still waited for.
    if (call->State == TSyncCall::scPending) {
      call->State = TSyncCall::scAbandoned;
      return false;
    }
    // Once started, the call is waited for without limit and despite a stop request, because the
    // method may use variables of the waiting caller.
    call->Signal.wait(lock, [&] { return call->State == TSyncCall::scDone; });
    // Taken out under the lock, so only this thread holds the exception from now on.
    error = std::move(call->Error);
  }
  // Raised on the calling thread, after the lock is released, as if the method had been called
  // directly.
  if (error) std::rethrow_exception(error);
  return true;
}

bool CheckSynchronize(int aTimeoutMs) {
  // Asks for the built-in notion of the main thread, not the dispatcher's, because this queue
  // exists apart from any dispatcher.
  if (!IsDefaultMainThread()) return false;
  TMainQueue& queue = MainQueue();
  std::deque<TkyrMethod> items;
  {
    std::unique_lock lock(queue.Lock);
    // With 0 or less it takes what is there without waiting, as TkyrIdThread::WaitFor does between
    // its short sleeps.
    if (aTimeoutMs > 0) {
      queue.Signal.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                            [&] { return !queue.Items.empty(); });
    }
    // The whole queue is taken in one step and run without the lock, so a method may queue further
    // calls without blocking itself; those wait for the next CheckSynchronize.
    items.swap(queue.Items);
  }
  for (TkyrMethod& method : items) {
    try {
      method();
    } catch (...) {  // one failing method must not stop the rest of the queue
    }
  }
  // The list still holds the methods after they ran, so true means that at least one was called,
  // even if it raised.
  return !items.empty();
}

}  // namespace kyr
