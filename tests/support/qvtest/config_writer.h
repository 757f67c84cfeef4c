// Filling configuration templates: every "@NAME@" whose NAME is a key of the map becomes
// the map's value. Templates live under tests/fixtures/config/ (placeholders such as @TOP@,
// @ADDR1@, @MUNGE_SOCKET@).
#ifndef QVTEST_CONFIG_WRITER_H
#define QVTEST_CONFIG_WRITER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qvtest {

using Substitutions = std::map<std::string, std::string>;

// Keys are given without the @ signs ({"TOP", "/tmp/x"} replaces "@TOP@").
std::string substitute(const std::string& text, const Substitutions& values);
// Placeholders "@NAME@" (NAME of letters, digits and '_') still in text, in order, unique.
std::vector<std::string> unresolvedPlaceholders(const std::string& text);

// Writes substitute(text) to path (parent directories created). With strict, refuses
// (false, *error names them) when placeholders remain.
bool writeConfig(const std::string& path, const std::string& text, const Substitutions& values,
                 bool strict = true, std::string* error = nullptr, mode_t mode = 0644);
// Same with the template read from a file (for example fixturePath("config/one.cfg")).
bool writeConfigFromTemplate(const std::string& templatePath, const std::string& path,
                             const Substitutions& values, bool strict = true,
                             std::string* error = nullptr, mode_t mode = 0644);

}  // namespace qvtest

#endif
