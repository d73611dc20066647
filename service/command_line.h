#pragma once
// A small command-line parser: named parameters that take a value or are flags, a help
// option, and messages collected for every bad argument in one pass. Knows nothing about the
// router; the service's main configures it.

#include <cstdint>
#include <string>
#include <vector>

namespace Tarvek {

class CommandLineParameter {
 public:
  enum class Type : uint32_t { Value = 0, Flag = 1 };

  // A null description or default leaves that text empty.
  CommandLineParameter(const char* name, const char* description, bool required, Type type,
                       const char* defaultValue);
  virtual ~CommandLineParameter() = default;

  // Marks the parameter parsed. An empty text keeps the current validity (flags excepted).
  virtual bool Parse(const std::string& value);

  const std::string& GetName() const { return m_name; }
  const std::string& GetDescription() const { return m_description; }
  const std::string& Value() const { return m_value; }
  bool IsValid() const { return m_valid; }
  bool IsParsed() const { return m_parsed; }
  bool IsFlag() const { return m_type == Type::Flag; }
  bool IsRequired() const { return m_required; }

 protected:
  std::string m_name;
  std::string m_description;
  std::string m_value;
  Type m_type;
  bool m_parsed = false;
  bool m_valid = false;
  bool m_required;
};

// A value parameter that accepts whole decimal numbers from 1 to 32767.
class Int16CommandLineParameter final : public CommandLineParameter {
 public:
  Int16CommandLineParameter(const char* name, const char* description, bool required, int32_t defaultValue);
  bool Parse(const std::string& value) override;
  int32_t GetIntValue() const { return m_intValue; }

 private:
  int32_t m_intValue;
};

class CommandLineParser {
 public:
  // Keeps the arguments after the program name.
  CommandLineParser(int argc, const char* const* argv);

  // Either text may be null to leave it unchanged.
  void SetHelpOption(const char* name, const char* description);
  // Not owned; must outlive the parser.
  void AddParameter(CommandLineParameter* parameter);
  // False when any argument was rejected or a required parameter is missing; the reasons are
  // in ErrorString().
  bool Parse();

  bool IsHelpRequested() const { return m_helpRequested; }
  const std::string& ErrorString() const { return m_error; }
  // Rebuilt on every call.
  const std::string& HelpString();

 private:
  bool ProcessSingleArgument(size_t* position, std::string* message);

  std::vector<CommandLineParameter*> m_parameters;
  std::vector<std::string> m_arguments;
  std::string m_error;
  std::string m_helpName;
  std::string m_helpDescription;
  bool m_helpRequested = false;
  std::string m_help;
};

}  // namespace Tarvek
