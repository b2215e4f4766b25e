// Small pieces shared by the modes of zfault: the command-line options, the
// output lines and the list of faults found.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fault {

// One whole line on standard output with one write.
inline void say(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Bytes as text a terminal can show: others as \xNN.
inline std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt("\\x%02x", c);
    }
  }
  return out;
}

// "--key value" options and the other words, in order.
struct Args {
  std::map<std::string, std::string> kv;
  std::vector<std::string> pos;
  Args(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) == 0 && i + 1 < argc) {
        kv[a.substr(2)] = argv[++i];
      } else {
        pos.push_back(a);
      }
    }
  }
  int64_t num(const std::string& k, int64_t def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::stoll(it->second);
  }
  std::string str(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
};

// The faults a mode finds; each is printed as it is found.
struct Faults {
  int count = 0;
  void add(const std::string& what) {
    ++count;
    if (count <= 50) say("FAULT: " + what);
    if (count == 51) say("FAULT: (further faults not shown)");
  }
};

// The modes of fault_checks.cpp.
int badinput_main(const Args& a);
int exhaust_main(const Args& a);
int reload_main(const Args& a);
int conf_main(const Args& a);
int dbcheck_main(const Args& a);
int freeport_main();
int pmsend_main(const Args& a);
int pmcheck_main(const Args& a);

}  // namespace fault
