// The settings file (profile semantics, safe replacement), number text, and the order definitions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <set>

#include "app/detail/IniText.h"
#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarOrders.h"
#include "settings_test_support.h"

namespace tradebar {
namespace {

using testing::ReadFileText;
using testing::TTempFolder;
using testing::WriteFileText;

// ---- the INI text ----

TEST(IniText, ReadsNamesWithoutCaseAndValuesTrimmed) {
  // One input covers several reading rules at once: a UTF-8 byte order mark ahead of the first
  // line, a comment that contains an equals sign, a key before the first header, padding around
  // names and values, a repeated key, and a last line without a line break.
  const detail::IniText text(
      "\xEF\xBB\xBF; comment=1\r\n"
      "orphan=before any section\r\n"
      "[Order1]\r\n"
      "  Description =  Buy 1  \r\n"
      "OrderType=2\r\n"
      "OrderType=3\r\n"
      "no equals sign here\r\n"
      "[ SETTINGS ]\r\n"
      "Symbol=BTCUSDT");
  EXPECT_EQ(text.ReadValue("ORDER1", "description"), "Buy 1");
  EXPECT_EQ(text.ReadValue("order1", "ordertype"), "2");  // the first of duplicates
  EXPECT_EQ(text.ReadValue("settings", "SYMBOL"), "BTCUSDT");
  EXPECT_EQ(text.ReadValue("Order1", "Symbol"), std::nullopt);
  EXPECT_EQ(text.ReadValue("Order2", "OrderType"), std::nullopt);
  // An empty section name must not act as a way to reach the keys that stand before the first
  // header; such keys belong to no section and cannot be read.
  EXPECT_EQ(text.ReadValue("", "orphan"), std::nullopt);
  EXPECT_EQ(text.ReadValue("Order1", "; comment"), std::nullopt);
}

// The limit counts characters, not bytes. 2100 two-byte characters go in and 2047 come out, which
// is 4094 bytes. A limit of 2047 bytes would stop in the middle of a character, since 2047 is odd.
// The second key sits exactly on the limit and must come back whole.
TEST(IniText, CutsValuesAt2047Characters) {
  const std::string twoByte = "\xC3\xA9";  // one character, two bytes
  std::string longValue;
  for (int i = 0; i < 2100; ++i) {
    longValue += twoByte;
  }
  const detail::IniText text("[A]\nk=" + longValue + "\nshort=" + std::string(2047, 'x') + "\n");
  const std::string read = text.ReadValue("A", "k").value();
  EXPECT_EQ(read.size(), 2047U * 2);
  EXPECT_EQ(read.substr(0, 4), twoByte + twoByte);
  EXPECT_EQ(text.ReadValue("A", "short")->size(), 2047U);
}

TEST(IniText, WritesInPlaceAtSectionEndAndNewSectionsLast) {
  detail::IniText text(
      "; kept as written\r\n"
      "[Order1]\r\n"
      "Description=Old\r\n"
      "OrderType=1\r\n"
      "\r\n"
      "[SETTINGS]\r\n"
      "Symbol=BTCUSDT");  // no line break at the end
  // The existing line is found without regard to case and only its value changes: the key keeps
  // the spelling of the file, "Description", and not that of the caller.
  text.WriteValue("order1", "DESCRIPTION", "New one");
  // A key that the section lacks goes after its last key line and before the blank line, so the
  // gap in front of [SETTINGS] stays where it was.
  text.WriteValue("ORDER1", "Side", "1");
  // The last line has no line break yet, so one must be added first; otherwise the two lines would
  // run together as "Symbol=BTCUSDTTestNet=0".
  text.WriteValue("Settings", "TestNet", "0");
  text.WriteValue("Order2", "Visible", "0");
  // CR and LF in a value each turn into one space, hence the two spaces in "line  break". Written
  // as they are, they would end the line early and leave "break" as a line of its own.
  text.WriteValue("Order1", "Note", "line\r\nbreak");
  EXPECT_EQ(text.Text(),
            "; kept as written\r\n"
            "[Order1]\r\n"
            "Description=New one\r\n"
            "OrderType=1\r\n"
            "Side=1\r\n"
            "Note=line  break\r\n"
            "\r\n"
            "[SETTINGS]\r\n"
            "Symbol=BTCUSDT\r\n"
            "TestNet=0\r\n"
            "\r\n"
            "[Order2]\r\n"
            "Visible=0\r\n");
  // The result tells whether a key was there to delete, so the same call gives true once and then
  // false. The other key of the section must survive.
  EXPECT_TRUE(text.DeleteKey("settings", "symbol"));
  EXPECT_FALSE(text.DeleteKey("settings", "symbol"));
  EXPECT_EQ(text.ReadValue("SETTINGS", "TestNet"), "0");
  EXPECT_EQ(text.ReadValue("SETTINGS", "Symbol"), std::nullopt);
}

// A file cut after the CR of its last CRLF: what is written after it must not join that line (found by
// fuzzing: the new section was lost when the file was read again).
TEST(IniText, ALastLineEndingInALoneCRIsEndedBeforeAWrite) {
  // The first input has no section at all, so both writes must create theirs after the lone CR; in
  // the second the CR ends a key line of the section that is written to.
  for (const char* input : {"\r", "[SETTINGS]\r\nSymbol=BTCUSDT\r"}) {
    SCOPED_TRACE(input);
    detail::IniText text(input);
    text.WriteValue("SETTINGS", "TestNet", "1");
    text.WriteValue("Order1", "Visible", "0");
    const detail::IniText reread(text.Text());
    EXPECT_EQ(reread.ReadValue("SETTINGS", "TestNet"), "1") << text.Text();
    EXPECT_EQ(reread.ReadValue("Order1", "Visible"), "0") << text.Text();
  }
}

// ---- the settings file on disk ----

TEST(TradeBarINIFile, SequenceOfWritesGivesThisFile) {
  const TTempFolder folder;
  const auto path = folder.Path() / "new" / "tradebar.ini";  // the folder is made by the first write
  TkyrTradeBarINIFile file(path);
  // Reading from a path that does not exist gives the caller's default and creates nothing on
  // disk.
  EXPECT_EQ(file.ReadString("SETTINGS", "Symbol", "none"), "none");
  EXPECT_FALSE(std::filesystem::exists(path));

  // There is no separate save call: the expected text is read from disk right after the last of
  // these calls, so each write or delete has to reach the file by itself.
  file.WriteString("SETTINGS", "Symbol", "BTCUSDT");
  file.WriteBool("SETTINGS", "Futures", true);
  file.WriteInteger("Order1", "OrderType", 2);
  file.WriteBool("order1", "Visible", false);
  // Differs from the first write only in case, so it must replace the value in place: one Symbol
  // line remains, at its old position and with its first spelling.
  file.WriteString("settings", "symbol", "ETHUSDT");
  file.WriteInteger("SETTINGS", "FuturesContracts", -1);
  file.DeleteKey("SETTINGS", "Futures");
  EXPECT_EQ(ReadFileText(path),
            "[SETTINGS]\n"
            "Symbol=ETHUSDT\n"
            "FuturesContracts=-1\n"
            "\n"
            "[Order1]\n"
            "OrderType=2\n"
            "Visible=0\n");
}

// "hex" and "HEX" name the same key, so the first line wins and 0x1F gives 1 * 16 + 15 = 31. Hex
// text may fill all 32 bits, so 0xFFFFFFFF reads as -1, while the decimal 2147483648 is one above
// the largest int and gives the default. Text that is a number only in part, such as "12abc",
// gives the default too and not 12.
TEST(TradeBarINIFile, IntegersAndBooleansAsProfilesReadThem) {
  const TTempFolder folder;
  const auto path = folder.Path() / "t.ini";
  WriteFileText(path,
                "[S]\nhex=0x1F\nHEX=0XfF\nneg=-12\nplus=+7\nword=abc\nmixed=12abc\nbig=2147483648\n"
                "min=-2147483648\nallbits=0xFFFFFFFF\nempty=\nbool2=2\nbool0=0\nboolx=yes\n");
  const TkyrTradeBarINIFile file(path);
  struct Case {
    const char* Key;
    int Expected;
  };
  for (const Case& c : {Case{"hex", 31}, Case{"neg", -12}, Case{"plus", 7}, Case{"word", 99},
                        Case{"mixed", 99}, Case{"big", 99}, Case{"min", INT32_MIN}, Case{"allbits", -1},
                        Case{"empty", 99}, Case{"missing", 99}}) {
    EXPECT_EQ(file.ReadInteger("s", c.Key, 99), c.Expected) << c.Key;
  }
  // A boolean is true for a number other than zero, so 2 counts as true. Text that is no number
  // gives the default, which is why "boolx" is asked with both defaults.
  EXPECT_TRUE(file.ReadBool("S", "bool2", false));
  EXPECT_FALSE(file.ReadBool("S", "bool0", true));
  EXPECT_TRUE(file.ReadBool("S", "boolx", true));
  EXPECT_FALSE(file.ReadBool("S", "boolx", false));
  EXPECT_TRUE(file.ReadBool("S", "missing", true));
}

TEST(TradeBarINIFile, RefusedWriteRaisesAndKeepsTheFile) {
  const TTempFolder folder;
  const auto notAFolder = folder.Path() / "plain-file";
  // A plain file stands where the folder should be, so the folder can neither be made nor entered,
  // whoever runs the test. This gives a write failure that does not depend on file permissions.
  WriteFileText(notAFolder, "x");
  TkyrTradeBarINIFile inside(notAFolder / "tradebar.ini");
  try {
    inside.WriteString("SETTINGS", "Symbol", "X");
    FAIL() << "no error";
  } catch (const TkyrTradeBarINIFileException& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " + (notAFolder / "tradebar.ini").string());
  }

  const auto path = folder.Path() / "ro.ini";
  WriteFileText(path, "[SETTINGS]\nSymbol=A\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  TkyrTradeBarINIFile readOnly(path);
  if (geteuid() != 0) {  // root may write anything
    // The folder is still writable here, and on POSIX a rename needs write access to the folder
    // alone. Replacing the file by rename would therefore succeed unless the mode of the file
    // itself is respected.
    EXPECT_THROW(readOnly.WriteString("SETTINGS", "Symbol", "B"), TkyrTradeBarINIFileException);
    EXPECT_EQ(ReadFileText(path), "[SETTINGS]\nSymbol=A\n");
  }
  EXPECT_THROW(readOnly.WriteString("SETT]INGS", "Symbol", "B"), TkyrTradeBarINIFileException);
  EXPECT_THROW(readOnly.WriteString("SETTINGS", "Sym=bol", "B"), TkyrTradeBarINIFileException);
}

TEST(TradeBarINIFile, KeepsModeAndWritesThroughALink) {
  const TTempFolder folder;
  const auto real = folder.Path() / "real.ini";
  const auto link = folder.Path() / "link.ini";
  WriteFileText(real, "[A]\nk=1\n");
  // The mode is 0640, which differs from both 0600 and 0644, the modes a newly created file often
  // gets. A replacement that fails to take over the old mode is noticed by the last check.
  std::filesystem::permissions(real, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  std::filesystem::create_symlink(real, link);
  TkyrTradeBarINIFile file(link);
  file.WriteString("A", "k", "2");
  // A rename onto the path of the link would turn the link into a regular file and leave the real
  // one at k=1. The write has to end up at the target of the link, and both checks together show
  // that it did.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileText(real), "[A]\nk=2\n");
  EXPECT_EQ(std::filesystem::status(real).permissions(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write |
                                                             std::filesystem::perms::group_read);
}

// A write that the disk cuts off (file size limit: the same failure as a full disk) leaves the old file.
TEST(TradeBarINIFile, WriteCutInTheMiddleLeavesTheOldFile) {
  const TTempFolder folder;
  const auto path = folder.Path() / "tradebar.ini";
  const std::string before = "[SETTINGS]\nSymbol=BTCUSDT\n";
  WriteFileText(path, before);

  // The size limit holds for a whole process, and a lowered hard limit cannot be raised again
  // without privileges. It is therefore set in a child, and the parent judges the result from the
  // exit status and the files left behind.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write call past
    // the limit fails with an error code instead, which the class can report as an exception.
    signal(SIGXFSZ, SIG_IGN);
    // The new text needs more than 100000 bytes, so with 4096 allowed the failure comes part way
    // through and not at the first byte.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    TkyrTradeBarINIFile file(path);
    try {
      file.WriteString("SETTINGS", "Blob", std::string(100000, 'z'));
    } catch (const TkyrTradeBarINIFileException&) {
      // _exit leaves at once: the child neither returns into the test runner nor runs the
      // destructor of the folder object, which belongs to the parent. Status 0 means that the
      // expected exception arrived, 1 that the write claimed success.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status to read, so this must hold before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut write was reported as success";
  EXPECT_EQ(ReadFileText(path), before);
  // The settings file must be the one entry in the folder; a failed write has to remove what it
  // had begun.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1)
      << "a temporary file is left";
}

TEST(TradeBarINIFile, ReaderSeesOnlyWholeFilesWhileAnotherProcessWrites) {
  const TTempFolder folder;
  const auto path = folder.Path() / "tradebar.ini";
  // The versions have the same length and differ only in their letter, which cycles through a, b
  // and c. The size of 200000 bytes gives a write that is not atomic plenty of room to be seen
  // half done, and a mixture of two versions is caught by its content even though its length is
  // right.
  const auto version = [](int aIndex) { return std::string(200000, static_cast<char>('a' + aIndex % 3)); };
  std::set<std::string> whole;
  for (int i = 0; i < 3; ++i) {
    whole.insert("[SETTINGS]\nBlob=" + version(i) + "\n");
  }
  // The first version is on disk before the fork, so the reader never starts with a missing file.
  TkyrTradeBarINIFile(path).WriteString("SETTINGS", "Blob", version(0));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TkyrTradeBarINIFile file(path);
    for (int i = 1; i <= 60; ++i) {
      file.WriteString("SETTINGS", "Blob", version(i));
    }
    _exit(0);
  }
  int reads = 0;
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child runs, so the parent reads again and again
  // for the whole time of the 60 writes. Once the child has ended, the call returns its id and
  // fills in the status for the check below.
  while (waitpid(child, &status, WNOHANG) == 0) {
    const std::string seen = ReadFileText(path);
    ASSERT_TRUE(whole.contains(seen)) << "a reader met a file of " << seen.size() << " bytes";
    ++reads;
  }
  // Without a single read during the writes the loop would have proved nothing, so that counts as
  // a failure.
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TradeBarINIFile, ConfigOptionAndDefaultLocation) {
  const TTempFolder folder;
  const char* withSpace[] = {"tradebar", "--demo", "--config", "/tmp/x/a.ini"};
  // The path set here is shared by the process: GetTradeBarINIFile takes no argument and returns
  // the file of the latest successful InitTradeBarINIFile. The unrelated "--demo" in front must be
  // passed over.
  InitTradeBarINIFile(4, withSpace);
  EXPECT_EQ(GetTradeBarINIFile().FileName(), "/tmp/x/a.ini");
  const char* withEquals[] = {"tradebar", "--config=/tmp/y.ini"};
  InitTradeBarINIFile(2, withEquals);
  EXPECT_EQ(GetTradeBarINIFile().FileName(), "/tmp/y.ini");
  // The option stands last with no path after it. That is an error for the caller and not a reason
  // to fall back to the default location.
  const char* missing[] = {"tradebar", "--config"};
  EXPECT_THROW(InitTradeBarINIFile(2, missing), TkyrTradeBarINIFileException);

  // The environment outlives this test, so the old value is kept and put back at the end. An unset
  // variable and an empty one are both stored as empty text and both end up unset.
  const std::string savedXDG =
      std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", folder.Path().c_str(), 1);
  EXPECT_EQ(DefaultTradeBarINIFilePath(), folder.Path() / "tradebar" / "tradebar.ini");
  // The XDG base directory rules ask for absolute paths and tell programs to ignore relative ones,
  // so the location falls back to .config below HOME. HOME must be set for the expected path to be
  // built.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(DefaultTradeBarINIFilePath(),
            std::filesystem::path(std::getenv("HOME")) / ".config" / "tradebar" / "tradebar.ini");
  const char* none[] = {"tradebar"};
  InitTradeBarINIFile(1, none);
  EXPECT_EQ(GetTradeBarINIFile().FileName(), DefaultTradeBarINIFilePath());
  if (savedXDG.empty()) {
    unsetenv("XDG_CONFIG_HOME");
  } else {
    setenv("XDG_CONFIG_HOME", savedXDG.c_str(), 1);
  }
}

// Endpoints fall back one by one: a file that names two of them changes those two and leaves the
// others at the exchange's addresses. The section and key names are written in another case on
// purpose.
TEST(TradeBarINIFile, EndpointsFromTheFileOrTheExchangeDefaults) {
  const TTempFolder folder;
  const auto path = folder.Path() / "t.ini";
  WriteFileText(path,
                "[endpoints]\nspotlive=https://127.0.0.1:4000\nUSDTStreamLive=wss://127.0.0.1:4000\n"
                "COINLive=\n");
  const TTradeBarEndpoints endpoints = ReadTradeBarEndpoints(TkyrTradeBarINIFile(path));
  EXPECT_EQ(endpoints.REST.SpotLive, "https://127.0.0.1:4000");
  EXPECT_EQ(endpoints.USDTStreamLive, "wss://127.0.0.1:4000");
  EXPECT_EQ(endpoints.REST.COINLive, "https://dapi.binance.com");  // emptied: the default stays
  EXPECT_EQ(endpoints.REST.SpotTestNet, "https://testnet.binance.vision");
  EXPECT_EQ(endpoints.SpotStreamLive, "wss://stream.binance.com:9443");
}

// [SETTINGS] RecentSymbols: most recent first, upper case, each once, at most ten; what no exchange could
// list is skipped. Symbol keeps its old meaning: the one the next start opens.
TEST(TradeBarINIFile, RecentSymbolsReadAndWritten) {
  struct TCase {
    const char* Name;
    // A null pointer leaves the key out of the file, while an empty string writes it with no
    // value; both must read as an empty list.
    const char* Stored;
    const char* Added;  // switched to ("": nothing)
    std::vector<std::string> Listed;
    const char* Written;
  };
  // Listed is the list after reading and the optional switch, Written the text saved from it. In
  // the cap case S1 to S11 are stored and S0 is added in front; ten places hold S0 to S9, so S10
  // and S11 fall off the end.
  const std::vector<TCase> cases = {
      {"none yet", nullptr, "", {}, ""},
      {"empty", "", "btcusdt", {"BTCUSDT"}, "BTCUSDT"},
      {"a repeat moves to the front, in any case",
       "ETHUSDT,BTCUSDT,bnbbtc",
       "BnbBtc",
       {"BNBBTC", "ETHUSDT", "BTCUSDT"},
       "BNBBTC,ETHUSDT,BTCUSDT"},
      {"repeats and blanks in the file",
       " ethusdt , ETHUSDT,,BTCUSDT ,",
       "",
       {"ETHUSDT", "BTCUSDT"},
       "ETHUSDT,BTCUSDT"},
      {"junk is skipped",
       "BTC/USDT,ETH USDT,BTCUSDT,a=b,\x01X,BTCUSD_PERP",
       "",
       {"BTCUSDT", "BTCUSD_PERP"},
       "BTCUSDT,BTCUSD_PERP"},
      {"letters beyond ASCII are kept as they are",
       "\xe5\xb8\x81\xe5\xae\x89usdt",
       "",
       {"\xe5\xb8\x81\xe5\xae\x89USDT"},
       "\xe5\xb8\x81\xe5\xae\x89USDT"},
      {"the cap drops the oldest",
       "S1,S2,S3,S4,S5,S6,S7,S8,S9,S10,S11",
       "S0",
       {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"},
       "S0,S1,S2,S3,S4,S5,S6,S7,S8,S9"},
      {"a symbol no exchange could list is not added", "BTCUSDT", "BTC,USDT", {"BTCUSDT"}, "BTCUSDT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTempFolder folder;
    const auto path = folder.Path() / "t.ini";
    WriteFileText(path, std::string("[SETTINGS]\nSymbol=BTCUSDT\n") +
                            (c.Stored != nullptr ? std::string("RecentSymbols=") + c.Stored + "\n" : ""));
    TkyrTradeBarINIFile file(path);
    std::vector<std::string> recent = ReadTradeBarRecentSymbols(file);
    if (*c.Added != 0) recent = AddRecentSymbol(recent, c.Added);
    EXPECT_EQ(recent, c.Listed);
    WriteTradeBarRecentSymbols(file, recent);
    // The default "?" tells a missing key from an empty one: for an empty list the key itself must
    // still be written, with no value.
    EXPECT_EQ(file.ReadString("SETTINGS", "RecentSymbols", "?"), c.Written);
    // The saved text is already in its final form, so reading it again must change neither the
    // order nor the content.
    EXPECT_EQ(ReadTradeBarRecentSymbols(file), c.Listed);
    // The old key is untouched by the new one.
    EXPECT_EQ(file.ReadString("SETTINGS", "Symbol", ""), "BTCUSDT");
  }
}

// ---- numbers ----

TEST(TradeBarNumbers, ParsesOnlyPlainDecimalText) {
  struct Case {
    const char* Text;
    long double Expected;
  };
  // The comparison is exact, on long double. Where that type is wider than double, parsing through
  // double would give another value for 0.015 and fail here. An exponent far too small, as in
  // 1e-5000, is accepted as 0, while the far too large 1e5000 is refused in the list below.
  for (const Case& c :
       {Case{"1.5", 1.5L}, Case{" -2.25\t", -2.25L}, Case{"+3", 3}, Case{".5", 0.5L}, Case{"5.", 5},
        Case{"1e3", 1000}, Case{"1.5E-2", 0.015L}, Case{"2e+2", 200}, Case{"1e-5000", 0}}) {
    EXPECT_EQ(TradeBarStrToFloat(c.Text), c.Expected) << c.Text;
  }
  // Both comma styles are refused, so "1,000.5" is not guessed to mean a thousand. Hex, "inf" and
  // "nan" are listed because the C function strtold would accept them.
  for (const char* bad : {"", " ", "abc", "1,5", "1.000,5", "1,000.5", "1.2.3", ".", "-", "1e", "1e+", "0x10",
                          "inf", "nan", "1.5x", "1e5000", "- 1"}) {
    // The message is checked along with the type: it must quote the input unchanged, blanks
    // included, so that a user can find the bad text.
    try {
      TradeBarStrToFloat(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const TkyrTradeBarConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(bad) + "' is not a valid floating point value");
    }
  }
}

// Halves are rounded away from zero on the decimal value as written. 0.125 gives 0.13, where
// printf rounds to the even digit and gives 0.12; 1.005 gives 1.01 although its binary form is not
// exact. A value that rounds to zero loses its minus sign, so -0.001 becomes "0.00". The digits
// after the point in the mask set the number of decimals.
TEST(TradeBarNumbers, MaskWritesTwoDecimalsRoundedHalfAway) {
  struct Case {
    long double Value;
    const char* Mask;
    const char* Expected;
  };
  for (const Case& c :
       {Case{1.5L, "0.00", "1.50"}, Case{0.00012L, "0.00", "0.00"}, Case{0.1234L, "0.00", "0.12"},
        Case{-2.345L, "0.00", "-2.35"}, Case{0.125L, "0.00", "0.13"}, Case{1.005L, "0.00", "1.01"},
        Case{99.995L, "0.00", "100.00"}, Case{-0.001L, "0.00", "0.00"}, Case{25000, "0.00", "25000.00"},
        Case{1234567.891L, "0.00", "1234567.89"}, Case{0, "0.00", "0.00"}, Case{2.5L, "0", "3"},
        Case{0.000000015L, "0.00000000", "0.00000002"}, Case{1e20L, "0.00", "100000000000000000000.00"}}) {
    EXPECT_EQ(TradeBarFormatFloat(c.Value, c.Mask), c.Expected)
        << static_cast<double>(c.Value) << " " << c.Mask;
  }
}

// A comma-decimal locale must change neither direction (a German locale is compiled for the test).
TEST(TradeBarNumbers, IndependentOfTheUsersLocale) {
  const TTempFolder folder;
  const std::string build =
      "localedef -i de_DE -f UTF-8 " + (folder.Path() / "de_DE.UTF-8").string() + " 2>/dev/null";
  if (std::system(build.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  // glibc looks for locales in the folder named by LOCPATH, so the locale built above is found
  // without being installed on the system.
  setenv("LOCPATH", folder.Path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is really in force
  EXPECT_EQ(TradeBarStrToFloat("1.5"), 1.5L);
  EXPECT_THROW(TradeBarStrToFloat("1,5"), TkyrTradeBarConvertError);
  EXPECT_EQ(TradeBarFormatFloat(1.5L, "0.00"), "1.50");
  // The locale belongs to the whole process, so it goes back to "C" before other tests run.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

// ---- order definitions ----

class TradeBarOrders : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and FPath is built from FFolder, so
  // the folder has to stay first. GoogleTest makes a new fixture for each test, so no test sees
  // the file of another.
  TTempFolder FFolder;
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  // LoadSettings and SaveSettings take no path, so the shared one is pointed at the temporary
  // folder before each test body runs.
  void SetUp() override { SetTradeBarINIFilePath(FPath); }
};

TEST_F(TradeBarOrders, PricesFromTheDefinitionTable) {
  struct Case {
    int Kind;
    int Operator;
    long double Margin;
    long double Last;
    long double Expected;
  };
  // A fixed price is the margin itself. A price from the last one adds or subtracts it: 100 - 10 =
  // 90. An unknown operator leaves the last price as it is, and an unknown kind gives -1. The
  // result is not clamped, so 100 - 150 stays -50 and the caller has to check it.
  for (const Case& c : {Case{tbopValue, tbomMinus, 25000, 100, 25000}, Case{tbopLast, tbomMinus, 10, 100, 90},
                        Case{tbopLast, tbomSum, 10, 100, 110}, Case{tbopLast, tbomSum, 5, 0, 5},
                        Case{tbopLast, 255, 10, 100, 100}, Case{7, tbomSum, 10, 100, -1},
                        Case{255, tbomSum, 10, 100, -1}, Case{tbopLast, tbomMinus, 150, 100, -50}}) {
    TkyrTradeBarOrder order;
    // The casts put numbers into the enums that none of their names stand for, as a settings file
    // edited by hand may do.
    order.LimitPrice = static_cast<TkyrTradeBarOrderPrice>(c.Kind);
    order.LimitPriceOperator = static_cast<TkyrTradeBarOrderOperator>(c.Operator);
    order.LimitPriceMargin = c.Margin;
    order.StopPrice = order.LimitPrice;
    order.StopPriceOperator = order.LimitPriceOperator;
    order.StopPriceMargin = c.Margin;
    EXPECT_EQ(order.GetLimitPrice(c.Last), c.Expected) << c.Kind << "/" << c.Operator;
    EXPECT_EQ(order.GetStopPrice(c.Last), c.Expected) << c.Kind << "/" << c.Operator;
  }
}

TEST_F(TradeBarOrders, CollectionNamesAndBounds) {
  const TkyrTradeBarOrders orders(8);
  // Indexes start at 0 and names at 1. The ID is also the name of the section in the settings
  // file. An index out of range gives a null pointer and not an exception.
  EXPECT_EQ(orders.GetOrder(0)->ID, "Order1");
  EXPECT_EQ(orders.GetOrder(7)->ID, "Order8");
  EXPECT_EQ(orders.GetOrder(8), nullptr);
  EXPECT_EQ(orders.GetOrder(-1), nullptr);
  EXPECT_EQ(orders.GetOrder(98), nullptr);
  const TkyrTradeBarOrder fresh;
  EXPECT_TRUE(fresh.Confirmation);
  EXPECT_EQ(fresh.CurrencyMask, "0.00");
  EXPECT_EQ(fresh.OrderType, tbotNone);
}

TEST_F(TradeBarOrders, SaveWritesTheKeysOfItsTypeAndLoadsBack) {
  TkyrTradeBarOrders orders(8);
  TkyrTradeBarOrder& stopLimit = *orders.GetOrder(0);
  stopLimit.Description = "SL sell";
  stopLimit.OrderType = tbotStopLimit;
  stopLimit.Side = tbosSell;
  stopLimit.Confirmation = false;
  stopLimit.StopPrice = tbopLast;
  stopLimit.StopPriceOperator = tbomMinus;
  stopLimit.StopPriceMargin = 1.5L;
  stopLimit.LimitPrice = tbopValue;
  stopLimit.LimitPriceMargin = 0.1234L;
  stopLimit.SaveSettings();
  stopLimit.OrderType = tbotMarket;  // price keys of the former type stay in the section
  stopLimit.Description = "Market";
  stopLimit.SaveSettings();
  TkyrTradeBarOrder& unknown = *orders.GetOrder(1);
  // A type the program does not know is written back as the same number and not replaced by a
  // known one. It gets the common keys and no price keys.
  unknown.OrderType = static_cast<TkyrTradeBarOrderType>(255);
  unknown.SaveSettings();
  EXPECT_EQ(ReadFileText(FPath),
            "[Order1]\n"
            "Description=Market\n"
            "OrderType=1\n"
            "Side=1\n"
            "Confirmation=0\n"
            "ReduceOnly=0\n"
            "StopPrice=1\n"
            "StopPriceOperator=1\n"
            "StopPriceMargin=1.50\n"
            "LimitPrice=0\n"
            "LimitPriceOperator=0\n"
            "LimitPriceMargin=0.1234\n"
            "\n"
            "[Order2]\n"
            "Description=\n"
            "OrderType=255\n"
            "Side=0\n"
            "Confirmation=1\n"
            "ReduceOnly=0\n");

  // The type is set back directly in the file, not through SaveSettings, so the prices loaded next
  // can only come from the keys that the first save left in the section.
  TkyrTradeBarINIFile(FPath).WriteInteger("Order1", "OrderType", tbotStopLimit);
  TkyrTradeBarOrders loaded(8);
  loaded.LoadSettings();
  const TkyrTradeBarOrder& back = *loaded.GetOrder(0);
  EXPECT_EQ(back.OrderType, tbotStopLimit);
  EXPECT_EQ(back.Side, tbosSell);
  EXPECT_FALSE(back.Confirmation);
  EXPECT_EQ(back.StopPrice, tbopLast);
  EXPECT_EQ(back.StopPriceOperator, tbomMinus);
  EXPECT_EQ(back.StopPriceMargin, 1.5L);
  EXPECT_EQ(back.LimitPriceMargin, TradeBarStrToFloat("0.1234"));
  EXPECT_EQ(loaded.GetOrder(1)->OrderType, 255);
  EXPECT_EQ(loaded.GetOrder(2)->OrderType, tbotNone);
}

// The keys as a bar that knows only fixed prices and prices from the last one reads them: its price is the
// margin or the last price plus or minus it, and any other kind derives nothing (-1), which it refuses.
struct TOldRulesPrice {
  bool Derived = false;
  long double Price = -1;
};

// Works on the raw keys and shares no pricing code with the order class, so a change there cannot
// alter both sides of the comparison. A missing kind or operator counts as 0 and a missing margin
// as 0.00. With kind 1, operator 0, margin 0.125 and a last price of 50000 the result is
// 50000.125.
TOldRulesPrice ReadAsOldRules(const detail::IniText& aText, const std::string& aSection,
                              const std::string& aKey, long double aLast) {
  const int kind = std::stoi(aText.ReadValue(aSection, aKey).value_or("0"));
  const int op = std::stoi(aText.ReadValue(aSection, aKey + "Operator").value_or("0"));
  const long double margin = TradeBarStrToFloat(aText.ReadValue(aSection, aKey + "Margin").value_or("0.00"));
  if (kind == 0) return {true, margin};
  if (kind == 1) return {true, op == 0 ? aLast + margin : op == 1 ? aLast - margin : aLast};
  return {};
}

TEST_F(TradeBarOrders, AFileWrittenNowMeansTheSameToTheOldRulesForEveryOldKey) {
  TkyrTradeBarOrders orders(8);
  // Sets, saves and returns one order. The return type is deduced without a reference, so the
  // caller gets a copy that later changes to the collection do not touch. Both prices are set
  // whatever the type is; which of them reach the file is up to SaveSettings. Buys subtract the
  // margin and sells add it.
  auto define = [&](int aIndex, TkyrTradeBarOrderType aType, TkyrTradeBarOrderSide aSide,
                    TkyrTradeBarOrderPrice aSource, TkyrTradeBarMarginUnit aUnit, long double aMargin) {
    TkyrTradeBarOrder& order = *orders.GetOrder(aIndex);
    order.Description = "Order " + std::to_string(aIndex);
    order.OrderType = aType;
    order.Side = aSide;
    order.Confirmation = aIndex % 2 == 0;
    order.ReduceOnly = aType == tbotStop;
    order.LimitPrice = order.StopPrice = aSource;
    order.LimitPriceUnit = order.StopPriceUnit = aUnit;
    order.LimitPriceOperator = order.StopPriceOperator = aSide == tbosBuy ? tbomMinus : tbomSum;
    order.LimitPriceMargin = order.StopPriceMargin = aMargin;
    order.SaveSettings();
    return order;
  };
  // Elements of a braced list are evaluated from left to right, so the sections are written in the
  // order Order1 to Order8. The first four use a fixed or last price with a plain margin; the
  // others bring in a bid, ask or mid source, or a unit of ticks or percent.
  const std::vector<TkyrTradeBarOrder> written = {
      define(0, tbotMarket, tbosBuy, tbopValue, tbmuPrice, 0),
      define(1, tbotLimit, tbosBuy, tbopLast, tbmuPrice, 25),
      define(2, tbotLimit, tbosSell, tbopValue, tbmuPrice, 51000.5L),
      define(3, tbotStopLimit, tbosSell, tbopLast, tbmuPrice, 0.125L),
      define(4, tbotLimit, tbosBuy, tbopBid, tbmuPrice, 2),
      define(5, tbotLimit, tbosSell, tbopAsk, tbmuTicks, 3),
      define(6, tbotStop, tbosSell, tbopLast, tbmuPercent, 1.5L),
      define(7, tbotStopLimit, tbosBuy, tbopMid, tbmuPercent, 0.25L),
  };
  const detail::IniText text(ReadFileText(FPath));
  const long double last = 50000;
  for (const TkyrTradeBarOrder& order : written) {
    SCOPED_TRACE(order.ID);
    // Every old key has the value the old rules read with the same meaning.
    EXPECT_EQ(text.ReadValue(order.ID, "Description"), order.Description);
    EXPECT_EQ(text.ReadValue(order.ID, "OrderType"), std::to_string(order.OrderType));
    EXPECT_EQ(text.ReadValue(order.ID, "Side"), std::to_string(order.Side));
    EXPECT_EQ(text.ReadValue(order.ID, "Confirmation"), order.Confirmation ? "1" : "0");
    EXPECT_EQ(text.ReadValue(order.ID, "ReduceOnly"), order.ReduceOnly ? "1" : "0");
    // Pairs each price key with whether the type of this order uses it. A market order uses
    // neither, and then the key must be absent, not merely zero.
    for (const auto& [used, key] :
         {std::pair{order.OrderType == tbotLimit || order.OrderType == tbotStopLimit,
                    std::string("LimitPrice")},
          std::pair{order.OrderType == tbotStop || order.OrderType == tbotStopLimit,
                    std::string("StopPrice")}}) {
      if (!used) {
        EXPECT_EQ(text.ReadValue(order.ID, key), std::nullopt);
        continue;
      }
      const TOldRulesPrice old = ReadAsOldRules(text, order.ID, key, last);
      const bool oldKind = !order.UsesNewPriceKeys();
      // The old kinds give the old rules the same price; a new one gives them none rather than a wrong one.
      EXPECT_EQ(old.Derived, oldKind) << key;
      if (oldKind) {
        // For Order2, a buy limit 25 below the last price, both sides give 50000 - 25 = 49975.
        EXPECT_EQ(old.Price, key == "LimitPrice" ? order.GetLimitPrice(last) : order.GetStopPrice(last))
            << key;
        EXPECT_EQ(text.ReadValue(order.ID, key + "Source"), std::nullopt) << "old definitions as before";
      }
    }
  }
  // And the new version reads its own file back whole.
  TkyrTradeBarOrders loaded(8);
  loaded.LoadSettings();
  // The three prices differ from one another, so a source that is loaded as a different one gives
  // a different result.
  const TkyrTradeBarQuote quote{50000, 49990, 50010};
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].ID);
    const TkyrTradeBarOrder& back = *loaded.GetOrder(static_cast<int>(i));
    EXPECT_EQ(back.UsesNewPriceKeys(), written[i].UsesNewPriceKeys());
    // Prices are compared only where the type uses them; the others were set in memory but not
    // saved, so the loaded order has nothing to match them with.
    const TkyrTradeBarOrderType type = written[i].OrderType;
    if (type == tbotLimit || type == tbotStopLimit)
      EXPECT_EQ(back.GetLimitPrice(quote, 0.01L), written[i].GetLimitPrice(quote, 0.01L));
    if (type == tbotStop || type == tbotStopLimit)
      EXPECT_EQ(back.GetStopPrice(quote, 0.01L), written[i].GetStopPrice(quote, 0.01L));
  }
  EXPECT_EQ(loaded.GetOrder(5)->LimitPrice, tbopAsk);
  EXPECT_EQ(loaded.GetOrder(5)->LimitPriceUnit, tbmuTicks);
  EXPECT_EQ(loaded.GetOrder(7)->StopPrice, tbopMid);
  EXPECT_EQ(loaded.GetOrder(7)->StopPriceUnit, tbmuPercent);
  EXPECT_EQ(text.ReadValue("Order6", "LimitPriceSource"), "Ask");
  EXPECT_EQ(text.ReadValue("Order6", "LimitPriceUnit"), "Ticks");

  // Back to an old kind: the section is what an older bar writes, without the new keys.
  TkyrTradeBarOrder& again = *loaded.GetOrder(5);
  // Source and unit both have to go back: a last price with a margin in ticks would still need the
  // new keys.
  again.LimitPrice = tbopLast;
  again.LimitPriceUnit = tbmuPrice;
  // The new keys must be deleted and not just left unwritten, or the section would keep "Ask"
  // beside LimitPrice=1 and describe one price in two ways.
  again.SaveSettings();
  const detail::IniText after(ReadFileText(FPath));
  EXPECT_EQ(after.ReadValue("Order6", "LimitPrice"), "1");
  EXPECT_EQ(after.ReadValue("Order6", "LimitPriceSource"), std::nullopt);
  EXPECT_EQ(after.ReadValue("Order6", "LimitPriceUnit"), std::nullopt);
}

TEST_F(TradeBarOrders, UnknownSourceOrUnitWordsAreNoPrice) {
  WriteFileText(FPath,
                "[Order1]\nOrderType=2\nLimitPrice=5\nLimitPriceSource=Vwap\nLimitPriceMargin=1\n"
                "[Order2]\nOrderType=2\nLimitPrice=5\nLimitPriceSource=bid\nLimitPriceUnit=Bips\n");
  TkyrTradeBarOrders orders(8);
  orders.LoadSettings();
  // Order1 has an unknown source and Order2 a known source with an unknown unit. Either one alone
  // is enough for -1: nothing is guessed and no older rule is used in its place.
  const TkyrTradeBarQuote quote{50000, 49990, 50010};
  EXPECT_EQ(orders.GetOrder(0)->GetLimitPrice(quote, 0.01L), -1);
  EXPECT_EQ(orders.GetOrder(1)->LimitPrice, tbopBid) << "words are read without regard to case";
  EXPECT_EQ(orders.GetOrder(1)->GetLimitPrice(quote, 0.01L), -1);
}

TEST_F(TradeBarOrders, MarketTypeIgnoresPriceKeysInTheFile) {
  // Type 1 is a market order. Price keys may remain in its section from an earlier type, as the
  // save test above shows; loading leaves the price fields at their defaults.
  WriteFileText(FPath, "[Order3]\nOrderType=1\nLimitPrice=1\nLimitPriceMargin=5\n");
  TkyrTradeBarOrders orders(8);
  orders.LoadSettings();
  EXPECT_EQ(orders.GetOrder(2)->LimitPrice, tbopValue);
  EXPECT_EQ(orders.GetOrder(2)->LimitPriceMargin, 0);
}

TEST_F(TradeBarOrders, BadMarginTakesTheDefaultWithOneWarning) {
  WriteFileText(
      FPath,
      "[Order1]\nOrderType=4\nStopPrice=1\nStopPriceMargin=1,5\nLimitPrice=1\nLimitPriceMargin=2.5\n"
      "[Order2]\nOrderType=2\nDescription=Still here\nLimitPriceMargin=7\n");
  TkyrTradeBarOrders orders(8);
  ::testing::internal::CaptureStderr();
  orders.LoadSettings();
  // The log is compared as a whole, so a second warning would fail the test as well. Loading must
  // go on after the bad value: the other keys of the same order and the next section still arrive.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      log,
      "tradebar: settings [Order1] StopPriceMargin: '1,5' is not a valid floating point value; using 0.00\n");
  EXPECT_EQ(orders.GetOrder(0)->StopPriceMargin, 0);
  EXPECT_EQ(orders.GetOrder(0)->StopPrice, tbopLast);
  EXPECT_EQ(orders.GetOrder(0)->LimitPriceMargin, 2.5L);
  EXPECT_EQ(orders.GetOrder(1)->Description, "Still here");
  EXPECT_EQ(orders.GetOrder(1)->LimitPriceMargin, 7);
}

TEST(TradeBarMargins, WrittenWithTheirOwnDecimalsTwoAtLeast) {
  // At least two decimals are written, and more when the value has them: 1.5 becomes "1.50" and
  // 0.00012 keeps its five. A fixed two-decimal mask would store 0.00012 as 0.00 and lose the
  // margin.
  const std::pair<long double, const char*> cases[] = {
      {1.5L, "1.50"},
      {0, "0.00"},
      {25000, "25000.00"},
      {0.00012L, "0.00012"},
      {0.1234L, "0.1234"},
      {25000.125L, "25000.125"},
      {0.00000001L, "0.00000001"},
      {123456.78901234L, "123456.78901234"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(TradeBarFormatMargin(value), text);
    EXPECT_EQ(TradeBarStrToFloat(TradeBarFormatMargin(value)), TradeBarStrToFloat(text));
  }
}

TEST_F(TradeBarOrders, ANegativeMarginLoadsAsItsSizeWithTheOperatorFlipped) {
  // "-" with "-50" (a buy limit 50 above the market) is "+" with 50: the same price, one direction.
  WriteFileText(FPath,
                "[Order1]\nOrderType=2\nLimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=-50\n"
                "[Order2]\nOrderType=4\nStopPrice=1\nStopPriceOperator=0\nStopPriceMargin=-1.25\n"
                "LimitPrice=1\nLimitPriceOperator=0\nLimitPriceMargin=-1.5\n"
                "[Order3]\nOrderType=2\nLimitPrice=0\nLimitPriceMargin=-7\n"
                "[Order4]\nOrderType=3\nStopPrice=1\nStopPriceOperator=5\nStopPriceMargin=-3\n");
  TkyrTradeBarOrders before(8);
  before.LoadSettings();
  const TkyrTradeBarOrder& buy = *before.GetOrder(0);
  // Minus with -50 is turned into plus with 50, so a last price of 1000 gives 1000 + 50 = 1050,
  // the same as 1000 - (-50).
  EXPECT_EQ(buy.LimitPriceOperator, tbomSum);
  EXPECT_EQ(buy.LimitPriceMargin, 50);
  EXPECT_EQ(buy.GetLimitPrice(1000), 1050);
  const TkyrTradeBarOrder& stopLimit = *before.GetOrder(1);
  // The two prices of one order flip independently, each with its own operator. The stop becomes
  // 100 - 1.25 = 98.75 and the limit 100 - 1.5 = 98.5.
  EXPECT_EQ(stopLimit.StopPriceOperator, tbomMinus);
  EXPECT_EQ(stopLimit.StopPriceMargin, 1.25L);
  EXPECT_EQ(stopLimit.GetStopPrice(100), 98.75L);
  EXPECT_EQ(stopLimit.LimitPriceOperator, tbomMinus);
  EXPECT_EQ(stopLimit.GetLimitPrice(100), 98.5L);
  // A fixed price has no direction to flip: kept as read, for the order checks to refuse.
  EXPECT_EQ(before.GetOrder(2)->LimitPriceMargin, -7);
  // An unknown operator ignores the margin: nothing to flip either.
  EXPECT_EQ(before.GetOrder(3)->StopPriceOperator, 5);
  EXPECT_EQ(before.GetOrder(3)->GetStopPrice(100), 100);

  // Saved again, the file says the same thing the non-negative way.
  before.GetOrder(0)->SaveSettings();
  TkyrTradeBarOrders after(8);
  after.LoadSettings();
  EXPECT_EQ(TkyrTradeBarINIFile(FPath).ReadString("Order1", "LimitPriceMargin", ""), "50.00");
  EXPECT_EQ(after.GetOrder(0)->GetLimitPrice(1000), 1050);
}

TEST_F(TradeBarOrders, AMissingReduceOnlyProtectsStopsOnly) {
  WriteFileText(FPath,
                "[Order1]\nOrderType=1\n[Order2]\nOrderType=2\n[Order3]\nOrderType=3\n[Order4]\nOrderType=4\n"
                "[Order5]\nOrderType=3\nReduceOnly=0\n[Order6]\nOrderType=1\nReduceOnly=1\n[Order7]\n");
  TkyrTradeBarOrders orders(8);
  orders.LoadSettings();
  // Without the key, only types 3 and 4, the stop types, start as reduce-only. A stored value wins
  // in both directions: Order5 is a stop with 0 and Order6 a market order with 1. Order7 has an
  // empty section and Order8 none, and both read as false.
  const bool expected[] = {false, false, true, true, false, true, false, false};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(orders.GetOrder(i)->ReduceOnly, expected[i]) << "Order" << i + 1;
  // Saving writes the derived value out, so from then on the file states it and no longer relies
  // on the rule for a missing key.
  orders.GetOrder(2)->SaveSettings();
  EXPECT_EQ(TkyrTradeBarINIFile(FPath).ReadString("Order3", "ReduceOnly", ""), "1");
}

}  // namespace
}  // namespace tradebar
