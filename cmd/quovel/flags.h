// A command-line option parser that reads arguments the way Go's flag
// package does, so that people and scripts used to that syntax get what they
// expect:
//
//   -name / --name            a boolean option set to true
//   -name=value / --name=value any option, value joined by "="
//   -name value               a text option, value as the next argument
//
// Booleans take a value only in the joined form; the accepted values are
// 1 t T TRUE true True and 0 f F FALSE false False. A later occurrence of an
// option counts over an earlier one. Parsing stops at the first argument that
// is not an option (a lone "-" is not one) or just after "--". "-h" and
// "-help" (with one or two hyphens) ask for the usage summary unless an
// option of that name is defined.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quovel::cmd {

// Reads a boolean option value; false when `text` is no accepted value.
bool ParseBool(std::string_view text, bool* out);

class FlagSet {
 public:
  enum class Result {
    kOk,     // every option parsed; Args() holds what follows them
    kHelp,   // help was asked for; Output() holds the usage summary
    kError,  // bad arguments; Output() holds the complaint and the usage
  };

  // `name` is the program name shown in the usage summary.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers an option bound to *p and stores the default in it. The
  // pointer must outlive the FlagSet's parsing.
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);

  // Parses the arguments that follow the program name.
  Result Parse(const std::vector<std::string>& args);

  // The arguments left after the options (valid after kOk).
  const std::vector<std::string>& Args() const { return rest_; }
  // What the command should write to standard error after kHelp or kError.
  const std::string& Output() const { return output_; }
  // The one-line complaint after kError, without the line feed.
  const std::string& Complaint() const { return complaint_; }

  // The usage summary: the header (by default "Usage of NAME:") and
  // every option, in name order, with its usage text and its default.
  std::string Usage() const;
  // Replaces the default header, e.g. with a synopsis. `footer` follows the
  // option list.
  void SetUsageText(std::string header, std::string footer);

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defText;
    bool defBool = false;
    std::string usage;
  };

  Result fail(std::string complaint);

  std::string name_;
  std::string header_;
  std::string footer_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::string output_;
  std::string complaint_;
};

}  // namespace quovel::cmd
