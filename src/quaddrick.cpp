// The setup tool: menus, screens and actions.
//
// Invariants:
// - Every screen is a fresh Menu built from the store's values at the moment
//   it is shown, so it always shows what the file holds.
// - No step calls another step: it returns the next one to the driver in
//   run(), so the stack depth stays the same however long the session is.
// - Everything printed before a read is flushed first, so a person (or a
//   program at the other end of a pipe) sees the prompt before the tool
//   waits.
// - The tool never checks what is typed: values go to the store as read.

#include "quaddrick.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "defines.h"

namespace setup {

std::unique_ptr<Sdb> sdb;
Input input(std::cin);

namespace {

// Writes a piece of output with one call.
void print(const std::string& s) {
  std::cout << s;
}

// Writes a prompt and makes it visible before the tool waits.
void prompt(const std::string& s) {
  std::cout << s << std::flush;
}

std::string version() {
  return std::string(defines::VERSION);
}

// Shows the prompt, reads one line and stores it as the text of a setting.
void set_conf_from_line(const char* prompt_text, std::string_view field) {
  prompt(prompt_text);
  std::string line = input.read_line();
  sdb->conf_set_field(field, std::string_view(line));
}

// Prints a list of names as the list actions do.
void print_names(const std::vector<std::string>& names, const char* none, const char* heading) {
  std::string out;
  if (names.empty()) {
    out = std::string(none) + "\n";
  } else {
    out = std::string(heading) + "\n";
    for (const std::string& n : names) out += "- " + n + "\n";
  }
  print(out);
}

}  // namespace

// ---------------------------------------------------------------- Input

int Input::get() {
  int c = in_.get();
  if (skip_lf_) {
    skip_lf_ = false;
    if (c == '\n') c = in_.get();
  }
  return c == std::char_traits<char>::eof() ? -1 : c;
}

std::string Input::read_line() {
  std::string line;
  for (;;) {
    int c = get();
    if (c < 0 || c == '\n') break;
    if (c == '\r') {
      // A line feed after it, if any, is skipped by the next read rather
      // than waited for here.
      skip_lf_ = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  return line;
}

std::string Input::read_motd() {
  // `msg` holds every byte read so far; `line_start` is where the current
  // line begins in it. When a line turns out to be the ending ".", the
  // message is what came before it, less the line feed that ended the line
  // before it.
  std::string msg;
  std::size_t line_start = 0;
  for (;;) {
    int c = get();
    if (c < 0) break;
    if (c == '\n') {
      if (msg.size() == line_start + 1 && msg[line_start] == '.') {
        msg.resize(line_start);
        if (!msg.empty()) msg.pop_back();
        return msg;
      }
      msg.push_back('\n');
      line_start = msg.size();
      continue;
    }
    msg.push_back(static_cast<char>(c));
  }
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

// ---------------------------------------------------------------- Menu

void Menu::add(const std::string& key, const std::string& label, Action action) {
  labels[key] = label;
  actions[key] = action;
}

Step Menu::show(Input& in) {
  std::string out = "\n\n" + title + "\n\n";
  if (!text.empty()) out += text + "\n\n";
  // std::map<std::string> orders keys by std::string's compare, which for
  // char is byte order as unsigned values, a shorter key first.
  for (const auto& [key, label] : labels) out += key + ". " + label + "\n";
  out += "\nYour choice : ";
  prompt(out);

  std::string answer = in.read_line();
  auto it = actions.find(answer);
  if (it == actions.end()) {
    print("Next time, try a number which has an action assigned to it...\n");
    return Step{};
  }
  return Step{it->second};
}

// ---------------------------------------------------------------- screens

Step main_menu() {
  Menu m("Zandrelo " + version() + " configuration");
  m.add("1", "Admins", admins);
  m.add("2", "Listen port", listen_port);
  m.add("3", "Max users allowed", max_users);
  m.add("4", "Max message size", max_size);
  m.add("5", "Max offline PMs", max_pms);
  m.add("6", "MOTD", motd);
  m.add("7", "Banned users", banned_users);
  m.add("8", "Server username", server_username);
  m.add("9", "Case sensitivity", case_sensitivity);
  m.add("i", "Server info.", info);
  m.add("q", "Exit", exit);
  return m.show(input);
}

Step admins() {
  Menu m("Admins");
  m.add("1", "Add an admin", add_admin);
  m.add("2", "Remove an admin", del_admin);
  m.add("3", "List admins", list_admins);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step listen_port() {
  Menu m("Listen port : " + std::to_string(sdb->conf_get_int("port")));
  m.add("1", "Change listen port", set_listen_port);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step max_users() {
  Menu m("Max users allowed : " + std::to_string(sdb->conf_get_int("max_users")));
  m.add("1", "Change max users", set_max_users);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step max_size() {
  Menu m("Max client message size : " + std::to_string(sdb->conf_get_int("max_message_size")));
  m.add("1", "Change max size", set_max_size);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step max_pms() {
  Menu m("Max number of offline PMs : " + std::to_string(sdb->conf_get_int("max_offline_pms")));
  m.add("1", "Change number", set_max_pms);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step motd() {
  Menu m("Current message of the day :\n--\n" + sdb->conf_get_str("motd") + "\n--\n");
  m.add("1", "Change MOTD", set_motd);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step banned_users() {
  Menu m("Banned users");
  m.add("1", "Ban an user", ban_user);
  m.add("2", "Unban an user", unban_user);
  m.add("3", "List banned users", list_banned);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step server_username() {
  Menu m("Current username : " + sdb->conf_get_str("server_user"));
  m.add("1", "Change name", set_server_username);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step case_sensitivity() {
  bool insensitive = sdb->conf_get_int("case_insensitive") != 0;
  Menu m(std::string("Usernames are now case ") + (insensitive ? "insensitive" : "sensitive"));
  m.add("1", "Toggle", set_case_sensitivity);
  m.add("q", "Return", main_menu);
  return m.show(input);
}

Step info() {
  Menu m("Misc. information :");
  m.text = "Quaddrick for Zandrelo " + version() + ", compiled on " + build_date() + "\n" +
           std::to_string(sdb->nb_users()) + " registered users";
  m.add("q", "Return", main_menu);
  return m.show(input);
}

// ---------------------------------------------------------------- actions

Step add_admin() {
  prompt("Admin to add : ");
  std::string name = input.read_line();
  sdb->add_admin(name, 0);
  return Step{admins};
}

Step del_admin() {
  prompt("Admin to remove : ");
  std::string name = input.read_line();
  sdb->del_admin(name);
  return Step{admins};
}

Step list_admins() {
  print_names(sdb->get_admins(), "No admin on this server.", "\nAdmins :");
  return Step{admins};
}

Step set_listen_port() {
  set_conf_from_line("New listen port : ", "port");
  return Step{listen_port};
}

Step set_max_users() {
  set_conf_from_line("Max users : ", "max_users");
  return Step{max_users};
}

Step set_max_size() {
  set_conf_from_line("Max size : ", "max_message_size");
  return Step{max_size};
}

Step set_max_pms() {
  set_conf_from_line("Max PMs : ", "max_offline_pms");
  return Step{max_pms};
}

Step set_server_username() {
  set_conf_from_line("New name : ", "server_user");
  return Step{server_username};
}

Step set_motd() {
  prompt("You can use the following variables :\n%version%     : server version (" + version() +
         ")\n%nbusers%     : number of users already connected\n"
         "%username%    : name of the connecting user\n"
         "%userversion% : version of the user's client software\n"
         "New MOTD (end with a dot on a single line) :\n");
  std::string message = input.read_motd();
  sdb->conf_set_field("motd", std::string_view(message));
  return Step{motd};
}

Step ban_user() {
  prompt("User to ban : ");
  std::string name = input.read_line();
  sdb->user_update_field(name, "banned", 1);
  return Step{banned_users};
}

Step unban_user() {
  prompt("User to unban : ");
  std::string name = input.read_line();
  sdb->user_update_field(name, "banned", 0);
  return Step{banned_users};
}

Step list_banned() {
  print_names(sdb->get_banned_usernames(), "No user is banned.", "\nBanned users :");
  return Step{banned_users};
}

Step set_case_sensitivity() {
  int was = sdb->conf_get_int("case_insensitive");
  sdb->conf_set_field("case_insensitive", was == 0 ? 1 : 0);
  return Step{case_sensitivity};
}

Step exit() {
  prompt("\nA la prochaine...\n");
  return Step{};
}

// ---------------------------------------------------------------- entry

std::string build_date() {
  // __DATE__ is "Mmm dd yyyy" with a space in place of the first digit of a
  // one-digit day; that padding space is dropped.
  std::string d = __DATE__;
  if (d.size() > 4 && d[4] == ' ') d.erase(4, 1);
  return d;
}

void run(Action first) {
  for (Step s{first}; s.run != nullptr;) s = s.run();
}

int setup_main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "quaddrick";
  if (argc > 1) {
    std::string_view a = argv[1];
    if (a == "--help" || a == "-h") {
      prompt("Usage: " + program +
             " [database_file]\n\tdatabase_file: path to Zandrelo's database " +
             "(default: " + std::string(defines::default_db_file) + ")\n");
      return 0;
    }
  }
  const std::string path = argc > 1 ? argv[1] : std::string(defines::default_db_file);

  int status = 0;
  try {
    sdb = std::make_unique<Sdb>(path);
    run(main_menu);
  } catch (const std::exception& e) {
    prompt(std::string("Error: ") + e.what() + "\n");
    status = 1;
  }
  sdb.reset();
  std::cout << std::flush;
  return status;
}

}  // namespace setup
