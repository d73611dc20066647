/*
 * Parses the arguments after the program name against registered parameters. Each argument is
 * either the help option or a parameter name matched case-insensitively; a value parameter takes
 * the next argument as its value. Parse collects a message for every rejected argument before
 * failing, and checks required parameters only when all arguments were accepted.
 * Int16CommandLineParameter narrows accepted values to whole numbers from 1 to 32767.
 */
#include "service/command_line.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace Tarvek {

namespace {
// Upper bound on the characters strncasecmp compares when matching a parameter name.
constexpr size_t kMaxNameCompare = 4096;
constexpr long kMinInt16Value = 1;
constexpr long kMaxInt16Value = 32767;
}  // namespace

CommandLineParameter::CommandLineParameter(const char* name, const char* description, bool required,
                                           Type type, const char* defaultValue)
    : m_name(name != nullptr ? name : ""),
      m_description(description != nullptr ? description : ""),
      m_value(defaultValue != nullptr ? defaultValue : ""),
      m_type(type),
      m_required(required) {}

// A flag becomes valid on its first sight. A value parameter given an empty text keeps its earlier
// validity, which starts false, so the caller reports an invalid value.
bool CommandLineParameter::Parse(const std::string& value) {
  m_parsed = true;
  if (IsFlag()) {
    m_valid = true;
    return true;
  }
  if (value.empty()) return m_valid;
  m_value = value;
  m_valid = true;
  return true;
}

Int16CommandLineParameter::Int16CommandLineParameter(const char* name, const char* description, bool required,
                                                     int32_t defaultValue)
    : CommandLineParameter(name, description, required, Type::Value, ""), m_intValue(defaultValue) {}

// strtol must consume the whole text: "80x" stops at 'x' and fails, and "0" or "40000" fall
// outside the range. Leading whitespace and a sign are accepted by strtol. A failure keeps the
// earlier integer but clears validity.
bool Int16CommandLineParameter::Parse(const std::string& value) {
  m_parsed = true;
  m_valid = false;
  if (value.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (errno == ERANGE || end != value.c_str() + value.size()) return false;
  if (number < kMinInt16Value || number > kMaxInt16Value) return false;
  m_intValue = static_cast<int32_t>(number);
  m_value = value;
  m_valid = true;
  return true;
}

CommandLineParser::CommandLineParser(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) m_arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

void CommandLineParser::SetHelpOption(const char* name, const char* description) {
  if (name != nullptr) m_helpName = name;
  if (description != nullptr) m_helpDescription = description;
}

void CommandLineParser::AddParameter(CommandLineParameter* parameter) { m_parameters.push_back(parameter); }

// Advances *position onto the consumed value, so the caller's increment moves to the next name.
// The repeat check comes after the value is taken, so a repeated parameter's value is never read
// as a name.
bool CommandLineParser::ProcessSingleArgument(size_t* position, std::string* message) {
  const std::string& argument = m_arguments[*position];
  if (!m_helpName.empty() && argument == m_helpName) {
    m_helpRequested = true;
    return true;
  }
  CommandLineParameter* parameter = nullptr;
  for (CommandLineParameter* candidate : m_parameters) {
    if (strncasecmp(candidate->GetName().c_str(), argument.c_str(), kMaxNameCompare) == 0) {
      parameter = candidate;
      break;
    }
  }
  if (parameter == nullptr) {
    *message = "Invalid parameter - '" + argument + "'.\n";
    return false;
  }
  std::string value;
  if (!parameter->IsFlag()) {
    ++*position;
    if (*position >= m_arguments.size()) {
      *message = "Missing value for parameter '" + argument + "'.\n";
      return false;
    }
    value = m_arguments[*position];
  }
  if (parameter->IsParsed()) {
    *message = "Parameter '" + argument + "' listed more than once.\n";
    return false;
  }
  if (!parameter->Parse(value)) {
    *message = "Invalid value '" + value + "' for parameter '" + argument + "'.\n";
    return false;
  }
  return true;
}

// Keeps going after a rejected argument so every message lands in m_error. Only the first missing
// required parameter is reported.
bool CommandLineParser::Parse() {
  m_error.clear();
  bool failed = false;
  for (size_t position = 0; position < m_arguments.size(); ++position) {
    std::string message;
    if (!ProcessSingleArgument(&position, &message)) {
      m_error += message;
      failed = true;
      if (position >= m_arguments.size()) return false;
    }
  }
  if (failed) return false;
  for (CommandLineParameter* parameter : m_parameters) {
    if (parameter->IsRequired() && !parameter->IsParsed()) {
      m_error += "A required parameter, '" + parameter->GetName() + "', is missing.\n";
      return false;
    }
  }
  return true;
}

// Lists only non-empty descriptions, each after ten spaces of indent, with the help description
// always last.
const std::string& CommandLineParser::HelpString() {
  static constexpr char kIndent[] = "          ";
  m_help = "Options:\n";
  for (const CommandLineParameter* parameter : m_parameters) {
    if (!parameter->GetDescription().empty()) m_help += kIndent + parameter->GetDescription() + "\n";
  }
  m_help += kIndent + m_helpDescription + "\n";
  return m_help;
}

}  // namespace Tarvek
