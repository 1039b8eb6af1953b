// Command-line syntax: option keys, the lookup from the last parameter, option
// values, and the reading of numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ambrel.h"
#include "frame/application.h"

namespace {

// A frame with a fixed parameter list; parameter 0 is the program.
class TestApp : public TCustomApplication {
 public:
  explicit TestApp(std::vector<std::string> params)
      : TCustomApplication(WithProgram(std::move(params))) {}

 protected:
  void RunStep() override { RequestStop(); }

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> p) {
    p.insert(p.begin(), "prog");
    return p;
  }
};

// ---- option keys -------------------------------------------------------------

struct KeyCase {
  std::string Param;
  bool IsOption;
  bool LongForm;
  std::string Key;
};

TEST(OptionKey, ShortAndLongFormsAndEmptyKeys) {
  const std::vector<KeyCase> cases = {
      {"-h", true, false, "h"},
      {"--help", true, true, "help"},
      {"-help", true, false, "help"},
      {"--h", true, true, "h"},
      {"-A", true, false, "A"},        // case is kept
      {"-p80", true, false, "p80"},    // short key is the whole rest
      {"-p=80", true, false, "p=80"},  // '=' belongs to a short key
      {"-=", true, false, "="},
      {"--p=80", true, true, "p"},  // long key ends at the first '='
      {"--data=a=b", true, true, "data"},
      {"--port=", true, true, "port"},
      {"---x", true, true, "-x"},
      {"- x", true, false, " x"},
      {"-", false, false, ""},  // lone '-' names nothing
      {"--", false, true, ""},
      {"--=5", false, true, ""},  // empty long key names nothing
      {"", false, false, ""},
      {"x", false, false, ""},
      {"h-", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("param [" + c.Param + "]");
    frame::OptionKey k = frame::ParseOptionKey(c.Param);
    EXPECT_EQ(k.IsOption, c.IsOption);
    if (c.IsOption) {
      EXPECT_EQ(k.LongForm, c.LongForm);
      EXPECT_EQ(k.Key, c.Key);
    }
  }
}

// ---- FindOption ----------------------------------------------------------------

TEST(FindOption, SearchesFromTheLastParameter) {
  TestApp app({"-a", "x", "--a=y", "-b", "-a", "z"});
  bool longForm = true;
  EXPECT_EQ(app.FindOption("a", longForm), 5);
  EXPECT_FALSE(longForm);

  TestApp app2({"-a", "x", "--a=y"});
  EXPECT_EQ(app2.FindOption("a", longForm), 3);
  EXPECT_TRUE(longForm);

  EXPECT_EQ(app2.FindOption("x", longForm), -1);  // a value is no option
  EXPECT_EQ(app2.FindOption("", longForm), -1);
  EXPECT_EQ(app2.FindOption("A", longForm), -1);  // keys are case-sensitive
}

TEST(FindOption, NeverExaminesTheProgramPath) {
  TestApp app({});
  bool longForm = false;
  EXPECT_EQ(app.ParameterCount(), 0);
  EXPECT_EQ(app.FindOption("prog", longForm), -1);

  // The frame's own parameter 0 looks like an option here.
  class Raw : public TCustomApplication {
   public:
    using TCustomApplication::TCustomApplication;
    void RunStep() override {}
  };
  Raw raw({"-h"});
  EXPECT_EQ(raw.ParameterCount(), 0);
  EXPECT_EQ(raw.FindOption("h", longForm), -1);
  Raw none(std::vector<std::string>{});  // no program path at all
  EXPECT_EQ(none.ParameterCount(), 0);
  EXPECT_FALSE(none.OptionGiven('h', "help"));
}

TEST(FindOption, FromArgvTheParametersAreReadInPlace) {
  class Raw : public TCustomApplication {
   public:
    using TCustomApplication::TCustomApplication;
    void RunStep() override {}
  };
  std::string big(131000, 'd');
  big[0] = '-';  // examined as an option key too
  const char* const argv[] = {"prog", "-a", "host", "--port=80", "-d", big.c_str(), nullptr};
  Raw app(6, argv);
  EXPECT_EQ(app.ParameterCount(), 5);
  EXPECT_EQ(app.OptionValue('a', "address"), "host");
  EXPECT_EQ(app.OptionValue('p', "port"), "80");
  // The payload is argv's own bytes, not a copy of them.
  EXPECT_EQ(app.OptionValue('d', "data").data(), big.c_str());
  EXPECT_EQ(app.OptionValue('d', "data").size(), big.size());
  bool longForm = true;
  EXPECT_EQ(app.FindOption(std::string_view(big).substr(1), longForm), 5);

  Raw none(0, nullptr);  // no program path at all
  EXPECT_EQ(none.ParameterCount(), 0);
  EXPECT_FALSE(none.OptionGiven('h', "help"));
}

TEST(FindOption, ValueOfAnOptionIsStillExaminedAsAnOption) {
  TestApp app({"-d", "-x"});
  bool longForm = true;
  EXPECT_EQ(app.FindOption("x", longForm), 2);
  EXPECT_FALSE(longForm);
  EXPECT_EQ(app.OptionValue('d', "data"), "-x");
}

// ---- OptionGiven and OptionValue ----------------------------------------------------

struct LookupCase {
  std::vector<std::string> Params;
  char Letter;
  std::string LongName;
  bool Given;
  std::string Value;
};

TEST(OptionLookup, EdgeCasesOfTheCommandLine) {
  const std::vector<LookupCase> cases = {
      // either key in either form
      {{"-h"}, 'h', "help", true, ""},
      {{"--h"}, 'h', "help", true, ""},
      {{"-help"}, 'h', "help", true, ""},
      {{"--help"}, 'h', "help", true, ""},
      {{"--help=yes"}, 'h', "help", true, "yes"},
      {{"-help=yes"}, 'h', "help", false, ""},
      // case-sensitive keys
      {{"--ascii"}, 'A', "ASCII", false, ""},
      {{"-a", "host"}, 'A', "ASCII", false, ""},
      {{"-A", "host"}, 'a', "address", false, ""},
      {{"-a", "host"}, 'a', "address", true, "host"},
      // '=' only in long form; short form takes the next parameter
      {{"-p80"}, 'p', "port", false, ""},
      {{"-p=80"}, 'p', "port", false, ""},
      {{"--p=80"}, 'p', "port", true, "80"},
      {{"--port", "80"}, 'p', "port", true, ""},
      {{"-port", "80"}, 'p', "port", true, "80"},
      {{"--port=0"}, 'p', "port", true, "0"},
      {{"--port="}, 'p', "port", true, ""},
      {{"--data=a=b"}, 'd', "data", true, "a=b"},
      {{"-d", "--port=2"}, 'd', "data", true, "--port=2"},
      {{"-a", "-p", "80"}, 'a', "address", true, "-p"},
      {{"-a", "-p", "80"}, 'p', "port", true, "80"},
      {{"-d", ""}, 'd', "data", true, ""},
      // the last occurrence of a key counts, also without a value
      {{"-d", "hello", "-d"}, 'd', "data", true, ""},
      {{"-p", "1", "-p", "2"}, 'p', "port", true, "2"},
      {{"--port=1", "--port=2"}, 'p', "port", true, "2"},
      {{"-w"}, 'w', "wait", true, ""},
      // the letter outranks the long name anywhere on the line
      {{"-p", "1", "--port=2"}, 'p', "port", true, "1"},
      {{"--port=2", "-p", "1"}, 'p', "port", true, "1"},
      {{"--port=2", "-p"}, 'p', "port", true, ""},
      {{"--p=3", "--port=2"}, 'p', "port", true, "3"},
      // keys of nothing and strays
      {{"-", "80"}, 'p', "port", false, ""},
      {{"--", "80"}, 'p', "port", false, ""},
      {{"--=80"}, 'p', "port", false, ""},
      {{"port", "p"}, 'p', "port", false, ""},
      {{}, 'h', "help", false, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& p : c.Params) trace += "[" + p + "] ";
    SCOPED_TRACE(trace + "option " + std::string(1, c.Letter) + "/" + c.LongName);
    TestApp app(c.Params);
    EXPECT_EQ(app.OptionGiven(c.Letter, c.LongName), c.Given);
    EXPECT_EQ(app.OptionValue(c.Letter, c.LongName), c.Value);
  }
}

TEST(OptionLookup, ParametersKeepEveryByte) {
  const std::string raw("a\0b\xff=\n", 6);
  TestApp app({"--data=" + raw, "-a", raw});
  EXPECT_EQ(app.OptionValue('d', "data"), raw);
  EXPECT_EQ(app.OptionValue('a', "address"), raw);
  EXPECT_EQ(app.Parameter(3), raw);
  EXPECT_EQ(app.Parameter(4), "");  // beyond the last parameter
}

// ---- TextToInt32 -------------------------------------------------------------------

struct NumberCase {
  std::string Text;
  std::optional<int32_t> Value;
};

TEST(TextToInt32, ReadsEveryFormAndRejectsTheRest) {
  const std::optional<int32_t> fail;
  const std::vector<NumberCase> cases = {
      // the wait values of the command line
      {"250", 250},
      {"$FA", 250},
      {"x10", 16},
      {"X1f", 31},
      {"0X10", 16},
      {"0x10", 16},
      {"%101", 5},
      {"&17", 15},
      {"007", 7},
      {" 250", 250},
      {" \t 5", 5},
      {"-1", -1},
      {"+5", 5},
      {"-x10", -16},
      {"+$10", 16},
      {"0", 0},
      {"000", 0},
      {"-0", 0},
      {"$0", 0},
      {"0x0", 0},
      {"$000000000000000FF", 255},
      {"00000000000000000000000001", 1},
      {"250 ", fail},
      {"5\t", fail},
      {"1.5", fail},
      {"abc", fail},
      {"12a", fail},
      {"1e3", fail},
      {"", fail},
      {"-", fail},
      {"+", fail},
      {" ", fail},
      {"$", fail},
      {"x", fail},
      {"0x", fail},
      {"%", fail},
      {"&", fail},
      {"%2", fail},
      {"&8", fail},
      {"$g", fail},
      {"--5", fail},
      {"+-5", fail},
      {"- 5", fail},
      {"$-5", fail},
      {"00x5", fail},  // a prefix counts only in its place
      {"0b1", fail},
      {std::string("5\0", 2), fail},
      // 32-bit limits
      {"2147483647", 2147483647},
      {"2147483648", fail},
      {"-2147483648", INT32_MIN},
      {"-2147483649", fail},
      {"4294967295", fail},
      {"99999999999999999999", fail},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$ffffffff", -1},
      {"$100000000", fail},
      {"-$1", -1},
      {"-$FFFFFFFF", 1},
      {"-$80000000", INT32_MIN},
      {std::string("%").append(32, '1'), -1},
      {std::string("%1").append(32, '0'), fail},
      {"&37777777777", -1},
      {"&40000000000", fail},
      // length limit: 255 bytes are read, 256 fail
      {std::string(254, '0') + "7", 7},
      {std::string(250, ' ') + "12345", 12345},
      {std::string(255, '0') + "7", fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text [" + c.Text + "]");
    EXPECT_EQ(TextToInt32(c.Text), c.Value);
  }
}

}  // namespace
