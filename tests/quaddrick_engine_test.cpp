// The setup tool's reading rules and menu engine, in process: answers and
// messages of the day read from a string, menus printed into a string.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quaddrick.h"

namespace {

// Redirects std::cout into a string for the life of the object.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

std::vector<std::string> read_lines(const std::string& data, int n) {
  std::istringstream in(data);
  setup::Input input(in);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(input.read_line());
  return lines;
}

TEST(QuaddrickInput, LineEndings) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;  // the next reads; past the end they read ""
  };
  const std::vector<Case> cases = {
      {"abc\n", {"abc", ""}},
      {"abc\r\ndef\n", {"abc", "def", ""}},
      {"abc\rdef\r", {"abc", "def", ""}},
      // A carriage return and a line feed are one ending; a second carriage
      // return is a second (empty) line.
      {"a\r\r\nb", {"a", "", "b", ""}},
      // A line feed then a carriage return are two endings.
      {"a\n\rb\n", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b", ""}},
      // End of input: what was read so far, then empty answers for ever.
      {"partial", {"partial", "", ""}},
      {"", {"", ""}},
      // No trimming; other control bytes and zero bytes stay.
      {" q \t\n", {" q \t"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"\xff\xfe\n", {"\xff\xfe"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_lines(c.data, static_cast<int>(c.lines.size())), c.lines)
        << "input: " << ::testing::PrintToString(c.data);
  }
}

TEST(QuaddrickInput, MessageOfTheDay) {
  struct Case {
    std::string data;
    std::string motd;
    std::string rest;  // the line read after the entry
  };
  const std::vector<Case> cases = {
      {"Hello\n\n%username%\n.\nnext\n", "Hello\n\n%username%", "next"},
      {".\nnext\n", "", "next"},
      {".x\nmore\n.\n", ".x\nmore", ""},
      {"a\n..\n. \n .\n.\n", "a\n..\n. \n .", ""},
      // Only a line feed ends a line here: a carriage return is text.
      {"a\r\n.\r\n.\n", "a\r\n.\r", ""},
      {"\n\n.\n", "\n", ""},
      {"\n.\n", "", ""},
      {std::string("a\0b\n.\n", 6), std::string("a\0b", 3), ""},
      // The input ends first: every byte, without one final line feed.
      {"abc\n", "abc", ""},
      {"abc\n\n", "abc\n", ""},
      {"abc", "abc", ""},
      {"abc\n.", "abc\n.", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    setup::Input input(in);
    EXPECT_EQ(input.read_motd(), c.motd) << "input: " << ::testing::PrintToString(c.data);
    EXPECT_EQ(input.read_line(), c.rest) << "input: " << ::testing::PrintToString(c.data);
  }
}

TEST(QuaddrickInput, LineFeedAfterCarriageReturnIsSkippedByTheNextRead) {
  // The answer "1\r\n" that leads to the entry must not leave its line feed
  // to be read as an empty first line of the message.
  std::istringstream in("1\r\nHello\n.\n2\r\n");
  setup::Input input(in);
  EXPECT_EQ(input.read_line(), "1");
  EXPECT_EQ(input.read_motd(), "Hello");
  EXPECT_EQ(input.read_line(), "2");
  EXPECT_EQ(input.read_line(), "");
}

TEST(QuaddrickInput, ReadDoesNotWaitPastTheCarriageReturn) {
  // A stream that fails if asked for more than the first line shows that a
  // carriage return ends the read without looking at the next byte.
  struct OneLine : std::streambuf {
    std::string data = "2241\r";
    int underflow() override {
      if (gptr() == nullptr) {
        setg(data.data(), data.data(), data.data() + data.size());
        return traits_type::to_int_type(*gptr());
      }
      ADD_FAILURE() << "read past the carriage return";
      return traits_type::eof();
    }
  } buf;
  std::istream in(&buf);
  setup::Input input(in);
  EXPECT_EQ(input.read_line(), "2241");
}

setup::Step one() {
  return setup::Step{};
}
setup::Step two() {
  return setup::Step{};
}

TEST(QuaddrickMenu, PrintsTitleTextAndKeysInByteOrder) {
  setup::Menu m("100% title %s %d");
  m.text = "a %n text\nof two lines";
  m.add("2", "Two", two);
  m.add("1", "One", one);
  m.add("q", "Quit", one);
  m.add("i", "Info %s", one);
  m.add("10", "Ten", one);
  m.add("Z", "Upper", one);
  m.add("\xc3\xa9", "High byte", one);
  m.add("2", "Two again", two);  // replaces label and action

  std::istringstream in("2\n");
  setup::Input input(in);
  setup::Step next;
  std::string out;
  {
    CaptureCout cap;
    next = m.show(input);
    out = cap.text();
  }
  EXPECT_EQ(out,
            "\n\n100% title %s %d\n\na %n text\nof two lines\n\n"
            "1. One\n10. Ten\n2. Two again\nZ. Upper\ni. Info %s\nq. Quit\n\xc3\xa9. High byte\n"
            "\nYour choice : ");
  EXPECT_EQ(next.run, &two);
}

TEST(QuaddrickMenu, AnswerMustBeExactlyAKey) {
  for (const std::string answer : {"Q\n", "\n", "10\n", " 1\n", "1 \n", "", "one\n"}) {
    setup::Menu m("T");
    m.add("1", "One", one);
    m.add("q", "Quit", two);
    std::istringstream in(answer);
    setup::Input input(in);
    setup::Step next{one};
    std::string out;
    {
      CaptureCout cap;
      next = m.show(input);
      out = cap.text();
    }
    EXPECT_EQ(out,
              "\n\nT\n\n1. One\nq. Quit\n\nYour choice : "
              "Next time, try a number which has an action assigned to it...\n")
        << ::testing::PrintToString(answer);
    EXPECT_EQ(next.run, nullptr) << ::testing::PrintToString(answer);
  }
}

TEST(QuaddrickMenu, CrLfAnswerMatchesItsKey) {
  setup::Menu m("T");
  m.add("q", "Quit", two);
  std::istringstream in("q\r\n");
  setup::Input input(in);
  CaptureCout cap;
  EXPECT_EQ(m.show(input).run, &two);
}

TEST(QuaddrickBuildDate, HasTheFormMonthDayYear) {
  const std::string d = setup::build_date();
  EXPECT_TRUE(std::regex_match(
      d, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]? [0-9]{4}")))
      << d;
}

}  // namespace
