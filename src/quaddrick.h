// quaddrick: the terminal setup tool. It edits the server's database file
// (settings, administrators, bans) through text menus read from standard
// input and printed on standard output.
//
// Navigation runs in a loop rather than nesting: every screen and every
// action is a Step that does its work and names the Step to run next, and
// the driver runs them one after the other until a Step names none. So a
// session of any length uses a constant depth of stack.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "db.h"

namespace setup {

struct Step;
// A screen or an action. It does its work (print a menu and read the answer,
// or read a value and change the store) and returns the step to run next.
using Action = Step (*)();

// What comes next: the step to run, or none when the tool ends.
struct Step {
  Action run = nullptr;
};

// Reads the tool's input: menu answers and values, and the message of the
// day. All reads of one session go through one Input, because a carriage
// return that ends a line may be followed by a line feed that belongs to the
// same ending; that line feed is skipped by whichever read comes next, so a
// read never waits for input beyond the end of its own line.
class Input {
 public:
  // Reads from `in`, which must outlive this object.
  explicit Input(std::istream& in) : in_(in) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Reads one line: it ends at a line feed, at a carriage return (with a
  // line feed right after it as part of the same ending) or at the end of
  // input. Returns it without its ending; at the end of input, what was read
  // so far, possibly empty. Never fails.
  std::string read_line();

  // Reads a message of the day, byte by byte, lines ending at line feeds.
  // The first line that is exactly "." followed by a line feed ends it and is
  // consumed; the message is every byte before that line, without the line
  // feed that ended the line before it. At the end of input first, the
  // message is every byte read without one final line feed. Other bytes
  // (carriage returns, zero bytes) are kept as read. Never fails.
  std::string read_motd();

 private:
  // The next byte, or -1 at the end of input. Skips a line feed that
  // completes a carriage-return ending of the previous read.
  int get();

  std::istream& in_;
  bool skip_lf_ = false;
};

// One screen: a title, an optional text under it, and items each made of the
// key to type, the label shown for it and the step it leads to. Built, filled
// and shown once.
class Menu {
 public:
  // A menu with that title, no text and no items.
  explicit Menu(std::string title) : title(std::move(title)) {}
  virtual ~Menu() = default;
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // Sets the label and the action of `key`; adding a key again replaces both.
  virtual void add(const std::string& key, const std::string& label, Action action);

  // Prints the menu (titles, text and labels as they are, keys in ascending
  // byte order), flushes, reads one answer from `in` and returns the action
  // of that key. An answer that is not exactly a key prints
  // "Next time, try a number which has an action assigned to it..." and
  // returns no step, which ends the tool.
  virtual Step show(Input& in);

  std::string title;
  std::string text;
  std::map<std::string, std::string> labels;
  std::map<std::string, Action> actions;
};

// The tool's one store, opened by setup_main before any menu is shown.
extern std::unique_ptr<Sdb> sdb;
// The tool's input, over standard input.
extern Input input;

// The screens. Each builds its menu from the store's current values, shows it
// and returns the action of the answer.
Step main_menu();
Step admins();
Step listen_port();
Step max_users();
Step max_size();
Step max_pms();
Step motd();
Step banned_users();
Step server_username();
Step case_sensitivity();
Step info();

// The actions. Each reads what it needs, makes one change through `sdb` (or
// prints a list) and returns the screen that offered it.
Step add_admin();
Step del_admin();
Step list_admins();
Step set_listen_port();
Step set_max_users();
Step set_max_size();
Step set_max_pms();
Step set_motd();
Step ban_user();
Step unban_user();
Step list_banned();
Step set_server_username();
Step set_case_sensitivity();

// The main menu's "q": prints "\nA la prochaine..." and a line break, and
// ends the tool (status 0).
Step exit();

// The build date of this program as "Oct 24 2005": month, day without a
// padding space ("Oct 4 2005" for a one-digit day), year.
std::string build_date();

// Runs steps, starting with `first`, until one names no next step.
void run(Action first);

// The tool's entry: `quaddrick [database_file]` or `--help`/`-h`. Returns
// the exit status: 0 after "q", after an answer that is not a key, after the
// end of input and after help; 1 after an error, reported on standard output
// as "Error: <text>".
int setup_main(int argc, char** argv);

}  // namespace setup
