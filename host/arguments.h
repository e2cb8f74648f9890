// Command-line parsing shared by the subcommands.
#ifndef KVO_HOST_ARGUMENTS_H
#define KVO_HOST_ARGUMENTS_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

// The options a subcommand accepts: names without the leading "--".
struct OptionTable {
    std::vector<std::string> withValue;   // --name VALUE or --name=VALUE, may repeat
    std::vector<std::string> flags;       // --name
    std::vector<std::pair<std::string, std::string>> shortNames;  // {"-o", "output"}
};

struct ParsedArguments {
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> values;  // in command-line order per name
    std::vector<std::string> flags;

    bool Has(const std::string& flag) const;
    // The last value given for name, or fallback.
    std::string Last(const std::string& name, const std::string& fallback = "") const;
    bool Given(const std::string& name) const { return values.count(name) != 0; }
    std::vector<std::string> All(const std::string& name) const;
};

// Throws a usage error for an unknown option or a missing value.
ParsedArguments ParseArguments(const std::vector<std::string>& args, const OptionTable& table,
                               const std::string& command);

// Number parsing that accepts the whole text or nothing; `what` names the
// value in the error message.
double ParseReal(std::string_view text, const std::string& what);
double ParseFiniteReal(std::string_view text, const std::string& what);
double ParsePositiveReal(std::string_view text, const std::string& what);
long ParseInteger(std::string_view text, const std::string& what);

// Splits "a:b:c" into its fields (empty fields kept).
std::vector<std::string> Split(std::string_view text, char separator);
std::string_view Trim(std::string_view text);

// "NAME=VALUE" into its two halves; throws naming the option when '=' is missing.
std::pair<std::string, std::string> SplitAssignment(const std::string& text, const std::string& option);

}  // namespace kvo

#endif  // KVO_HOST_ARGUMENTS_H
