/*
 * Supplies the wording shared by the argument readers: the found type's name and the sentence
 * naming the command and key.
 */
#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

std::string_view json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // Both integer kinds share one name, because the parser stores 5 as unsigned and -5 as signed,
    // a difference the caller never wrote.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    // Reached by binary and discarded values, which parsed JSON text does not normally contain.
    default: return "an unsupported value";
  }
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid argument `{}` of command `{}`: {}", key, command, reason);
}

}  // namespace quorsel::shell::commands
