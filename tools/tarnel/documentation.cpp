// The manual page and the bash completion of the program, written from the commands' own
// descriptions so that neither can drift from what the program accepts. The build runs
// `tarnel __man-page` and `tarnel __bash-completion` and installs what they print.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace tarnel::tool {
namespace {

// Text as roff reads it: backslashes and hyphens escaped, and no line that starts with a
// control character.
std::string roff(std::string_view text) {
  // Handles characters only: "--format" becomes "\-\-format", and newlines pass through. The guard
  // against a leading control character is in roff_line.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A leading "." or "'" would make roff read the line as a request. The zero-width "\&" in front
// prevents that, and it is written directly because roff() would escape its backslash.
void roff_line(std::FILE* out, std::string_view line) {
  if (line.starts_with('.') || line.starts_with('\'')) std::fputs("\\&", out);
  std::fprintf(out, "%s\n", roff(line).c_str());
}

// A help text: blank lines part paragraphs; indented lines are kept as they are set.
void roff_text(std::FILE* out, std::string_view text) {
  // verbatim records whether a no-fill block is open, so .nf and .fi are written only where
  // indentation starts or stops. A blank line counts as not indented and therefore closes the
  // block before its .PP.
  bool verbatim = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Steps over the newline, so a text that ends in one does not produce an extra empty line.
    start = end + 1;
    const bool indented = line.starts_with("  ");
    if (indented != verbatim) {
      std::fputs(indented ? ".nf\n" : ".fi\n", out);
      verbatim = indented;
    }
    if (line.empty()) {
      std::fputs(".PP\n", out);
    } else {
      roff_line(out, line);
    }
  }
  // A text may end inside an indented block; left open, it would keep the following sections from
  // being filled.
  if (verbatim) std::fputs(".fi\n", out);
}

// An option with an alias reads "-h, --help"; one with a value reads "--format VALUE".
std::string option_text(const OptionSpec& option) {
  std::string text;
  if (option.short_name != 0) text += "-" + std::string(1, option.short_name) + ", ";
  text += "--" + std::string(option.name);
  if (option.takes_value) text += " VALUE";
  return text;
}

// For a one-word name find returns npos, and substr then yields the whole name.
std::string first_word(std::string_view name) {
  return std::string(name.substr(0, name.find(' ')));
}

}  // namespace

// The fixed strings are already escaped by hand, while texts from the commands go through roff().
// Common options get one section of their own, so the entry of each command lists only what it
// adds.
void print_man_page(std::FILE* out) {
  std::fprintf(out, ".TH TARNEL 1 \"\" \"tarnel %s\" \"User Commands\"\n", kProgramVersion);
  std::fputs(
      ".SH NAME\ntarnel \\- encrypted single\\-file containers of files, variables and "
      "forms\n",
      out);
  std::fputs(
      ".SH SYNOPSIS\n.B tarnel\n.I COMMAND\n[ARGS...] [\\-\\-quiet] "
      "[\\-\\-password\\-fd N]\n.br\n.B tarnel\n\\-\\-help | \\-\\-version\n",
      out);
  std::fputs(".SH DESCRIPTION\n", out);
  roff_text(out, kProgramDescription);
  std::fputs(".PP\n", out);
  roff_text(out, kProgramNotes);
  std::fputs(".SH COMMON OPTIONS\n", out);
  roff_text(out, kCommonOptionsHelp);
  std::fputs(".SH COMMANDS\n", out);
  for (const Command* c : registered_commands()) {
    std::string title = "tarnel " + std::string(c->name);
    if (!c->synopsis.empty()) title += " " + std::string(c->synopsis);
    std::fprintf(out, ".SS \"%s\"\n", roff(title).c_str());
    roff_line(out, c->summary);
    if (!c->help.empty()) {
      std::fputs(".PP\n", out);
      roff_text(out, c->help);
    }
    if (!c->options.empty()) {
      std::fputs(".PP\nOptions:\n", out);
      std::string list;
      for (const OptionSpec& option : c->options)
        list += (list.empty() ? "" : ", ") + option_text(option);
      roff_line(out, list);
    }
  }
  std::fputs(
      ".SH EXIT STATUS\n0 on success, 1 when the operation failed (the reason on standard "
      "error after \"tarnel: \"), 2 for a wrong call (with the usage line).\n",
      out);
}

void print_bash_completion(std::FILE* out) {
  // First words, the subcommands of each group, and each command's options.
  std::set<std::string> firsts;
  // Holds only first words that have subcommands: "contact add" and "contact ls" put "add" and
  // "ls" under "contact". Subcommands keep the list order, while firsts is sorted alphabetically.
  std::map<std::string, std::vector<std::string>> groups;
  for (const Command* c : registered_commands()) {
    const std::string first = first_word(c->name);
    firsts.insert(first);
    if (c->name.size() > first.size()) {
      groups[first].push_back(std::string(c->name.substr(first.size() + 1)));
    }
  }
  std::string common;
  // Every name brings its own leading space, so the string can follow $opts directly in the
  // script, even when $opts is empty.
  for (const OptionSpec& option : kCommonOptions)
    common += " --" + std::string(option.name);
  const auto options_of = [](const Command& c) {
    std::string text;
    for (const OptionSpec& option : c.options)
      text += " --" + std::string(option.name);
    return text;
  };

  std::fputs(
      "# bash completion for tarnel, generated from its commands (tarnel "
      "__bash-completion)\n",
      out);
  std::fputs(
      "_tarnel() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} w1=${COMP_WORDS[1]:-} w2=${COMP_WORDS[2]:-}\n"
      "  local opts=\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n",
      out);
  std::string words;
  // The trailing space parts the last command from the "--help" that follows in the format string.
  for (const std::string& w : firsts)
    words += w + " ";
  std::fprintf(out, "    COMPREPLY=($(compgen -W \"%s--help --version\" -- \"$cur\"))\n",
               words.c_str());
  std::fputs("    return\n  fi\n  case $w1 in\n", out);
  for (const std::string& first : firsts) {
    std::fprintf(out, "    %s)\n", first.c_str());
    if (auto group = groups.find(first); group != groups.end()) {
      std::string subs;
      for (const std::string& s : group->second)
        subs += (subs.empty() ? "" : " ") + s;
      std::fprintf(out,
                   "      if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
                   "        COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
                   "        return\n"
                   "      fi\n"
                   "      case $w2 in\n",
                   subs.c_str());
      for (const Command* c : registered_commands()) {
        // Besides other groups, this skips a command named by the group word alone. It has no
        // subcommand to match, and the substr below would throw for it, since its start would lie
        // past the end.
        if (first_word(c->name) != first || c->name.size() == first.size()) continue;
        std::fprintf(out, "        %s) opts=\"%s\" ;;\n",
                     std::string(c->name.substr(first.size() + 1)).c_str(), options_of(*c).c_str());
      }
      std::fputs("      esac\n", out);
    } else {
      for (const Command* c : registered_commands()) {
        // Without subcommands the options depend on the first word alone, so opts is set without a
        // test of $w2.
        if (c->name == first) std::fprintf(out, "      opts=\"%s\"\n", options_of(*c).c_str());
      }
    }
    std::fputs("      ;;\n", out);
  }
  // Options are offered only once the current word starts with "-". Otherwise COMPREPLY is left
  // empty, and "-o default" makes bash fall back to its usual file name completion.
  std::fprintf(out,
               "  esac\n"
               "  if [[ $cur == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W \"$opts%s\" -- \"$cur\"))\n"
               "    return\n"
               "  fi\n"
               "  COMPREPLY=()\n"
               "}\n"
               "complete -o default -F _tarnel tarnel\n",
               common.c_str());
}

}  // namespace tarnel::tool
