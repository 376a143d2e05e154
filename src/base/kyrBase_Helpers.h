#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kyr {

using TBytes = std::vector<std::uint8_t>;

// ---- Digests and encodings ------------------------------------------------------------------------

// HMAC-SHA256 of the bytes of aText under the bytes of aKey (strings hold UTF-8): 64 lower-case hex
// digits, or with aBase64 the 44-character standard Base64 of the 32 digest bytes. OpenSSL computes it
// (a keyed context is kept per thread and key); without OpenSSL's HMAC our own SHA-256 gives the same result.
std::string GetHMACSHA256(std::string_view aText, std::string_view aKey, bool aBase64 = false);
std::string GetHMACSHA256(std::string_view aText, const TBytes& aKey, bool aBase64 = false);
// The 64 hex digits of GetHMACSHA256 appended to aTarget, without a string of their own; aText may be
// part of aTarget.
void AppendHMACSHA256(std::string& aTarget, std::string_view aText, std::string_view aKey);

// Standard Base64 (RFC 4648, "=" padding, no line breaks) of the text's bytes: UTF-8 when aUTF8 is set,
// otherwise Latin-1 (ISO-8859-1) as the 8-bit code page, with "?" for characters outside it.
std::string EncodeBase64(std::string_view aText, bool aUTF8 = true);
// Base64 of raw bytes.
std::string EncodeBase64Bytes(const void* aData, std::size_t aSize);
// Base64 of the bytes written as pairs of hex digits in aHex; an odd last digit is ignored.
// Throws kyr::Exception on a character that is not a hex digit.
std::string EncodeBase64Hex(std::string_view aHex);
// Appends aText percent-encoded (RFC 3986, upper-case hex digits): every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") and those in aAlsoKeep travels as "%XX".
void AppendPercentEncoded(std::string& aTarget, std::string_view aText, std::string_view aAlsoKeep = {});
// Lower-case hex digits of raw bytes.
std::string BytesToHex(const void* aData, std::size_t aSize);
void AppendHex(std::string& aTarget, const void* aData, std::size_t aSize);

// ---- Bytes and text -------------------------------------------------------------------------------

// Sets the reference to null first, then frees what it held.
template <class T>
void FreeObject(std::unique_ptr<T>& aObject) {
  std::unique_ptr<T> object(aObject.release());
  object.reset();
}

// The buffer's bytes as UTF-8 text (copied unchanged).
std::string BytesToText(const TBytes& aBuffer);
void AppendBytes(const TBytes& aSource, TBytes& aDest);
// Case-sensitive; an empty aOld leaves the text unchanged.
std::string StringReplaceAll(std::string_view aText, std::string_view aOld, std::string_view aNew);
// Equal but for the case of ASCII letters.
bool SameText(std::string_view aLeft, std::string_view aRight);
// Case-insensitive for ASCII letters; an empty aSubText is contained in every text.
bool ContainsText(std::string_view aText, std::string_view aSubText);
// Wildcard match: "*" any run of characters (also none), "?" exactly one character (a UTF-8 sequence
// counts as one), case-insensitive for ASCII letters. Runs in O(text x mask), whatever the input.
bool MatchesMask(std::string_view aText, std::string_view aMask);
// Keeps the last aCount bytes, moved to the start; a shorter stream is left as it is.
void KeepStreamTail(TBytes& aStream, std::size_t aCount);
void KeepStreamTail(std::string& aStream, std::size_t aCount);

// A new random (version 4) GUID as 32 upper-case hex digits without braces or dashes.
std::string NewGuid();
// Cryptographically strong random bytes (OpenSSL RAND_bytes); throws kyr::Exception when none are available.
void GetRandomBytes(void* aBuffer, std::size_t aCount);

// ---- Time, files ----------------------------------------------------------------------------------

// Milliseconds of a steady clock.
std::uint64_t GetTicks();
// aNew - aOld in 64-bit arithmetic.
std::int64_t GetTickDiff(std::uint64_t aOld, std::uint64_t aNew);

// Folder of the running executable with a trailing "/".
std::string GetApplicationPath();
// Process-wide; normalised with a trailing "/"; an empty path clears it.
void SetOpenSSLLibraryPath(std::string_view aPath);
std::string GetOpenSSLLibraryPath();

// Splits an absolute URL "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// aProtocol is the scheme as written; aHost is without brackets for an IPv6 literal; aPort is the port text
// (empty when absent); aPath is the path with the document, "/" when the URL has none; aParams is the query
// without "?". The user-info never reaches aHost, the fragment is dropped. Returns false (outputs
// unspecified) for text that is not such a URL: no scheme or "//", characters outside RFC 3986 (bytes
// above 0x7F are accepted in path and query), a port that is not digits or above 65535, a bad IPv6 literal.
bool ParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams);
// The same, also giving the user-info split into user and password (empty when absent).
bool ParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
              std::string& aPath, std::string& aParams, std::string& aUser, std::string& aPassword);

// ---- Main-thread dispatch -------------------------------------------------------------------------

using TkyrMethod = std::function<void()>;

// Bridge to the application's event loop (Qt posts to it). Installed with SetMainThreadDispatcher.
class TkyrMainThreadDispatcher {
 public:
  virtual ~TkyrMainThreadDispatcher() = default;
  // Runs aMethod later on the main thread, in the order of the calls. A posted call never throws: the
  // library catches what an event handler raises where it raises the event and reports it through the
  // component's OnError or OnException, so the dispatcher calls it as it is (a Qt event loop must never
  // see an exception). A dispatcher may drop calls (say, once its loop has ended): a thread waiting in
  // SynchronizeEvent with a time-out or a stop token then stops waiting.
  virtual void Post(TkyrMethod aMethod) = 0;
  virtual bool IsMainThread() const = 0;
};

// Not owned; nullptr returns to the built-in queue drained by CheckSynchronize.
void SetMainThreadDispatcher(TkyrMainThreadDispatcher* aDispatcher);
TkyrMainThreadDispatcher* GetMainThreadDispatcher();
// Makes the calling thread the main thread of the built-in queue. Without this call the main thread is
// the process's initial thread.
void SetMainThread();
bool IsMainThread();
// On the main thread aMethod runs at once (its exception reaches the caller); from another thread it is
// queued and the caller does not wait. Queued methods run in the order they were queued, from all threads.
void QueueEvent(TkyrMethod aMethod);
// Runs aMethod on the main thread and waits until it has run; an exception it raises is rethrown to the
// caller. On the main thread it runs at once. Waits without end: threads that a component or timer owns
// use the form below.
void SynchronizeEvent(TkyrMethod aMethod);
// The same with an end to the wait: when aMethod has not started within aTimeoutMs (0 or less: no limit)
// or before aStop is requested, it is given up and never runs, and the result is false. Once it has
// started, the caller waits for it to finish (it may use the caller's objects). True when it ran.
bool SynchronizeEvent(TkyrMethod aMethod, int aTimeoutMs, const std::stop_token& aStop = {});
// On the main thread: waits up to aTimeoutMs for queued methods of the built-in queue and runs all that
// are waiting; an exception of a queued method is dropped and the rest still run. Returns true when
// something ran. Elsewhere returns false at once.
bool CheckSynchronize(int aTimeoutMs = 0);

}  // namespace kyr
