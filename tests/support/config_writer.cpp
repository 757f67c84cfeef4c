// Configuration templates for fixtures.
#include "qvtest/config_writer.h"

#include <cctype>
#include <set>

#include "qvtest/temp_tree.h"

#include <sys/stat.h>

namespace qvtest {

namespace {

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool nameChar(char c)
{
    return std::isalnum((unsigned char)c) || c == '_';
}

// Length of the placeholder name starting at text[i] ('@' at i-1), or 0.
size_t placeholderAt(const std::string& text, size_t i)
{
    size_t j = i;
    while (j < text.size() && nameChar(text[j]))
        ++j;
    // For "@TOP@/x" with i = 1, j stops at 4 and the result is 3. "@@" has no name and "@ job" no
    // closing sign, so both give 0.
    if (j == i || j >= text.size() || text[j] != '@')
        return 0;
    return j - i;
}

// Starts at 1 to skip a leading slash and leaves the last component alone, as that is the file.
// Results are ignored: the directory often exists, and a real failure shows when the file is
// written.
void makeParents(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace

// Works in one pass: inserted values are not searched again, and unknown names stay as they are.
std::string substitute(const std::string& text, const Substitutions& values)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '@') {
            size_t n = placeholderAt(text, i + 1);
            if (n > 0) {
                auto it = values.find(text.substr(i + 1, n));
                if (it != values.end()) {
                    out += it->second;
                    i += n + 2;
                    continue;
                }
            }
        }
        // Only the one sign is copied, so the closing sign of an unknown name can open the next:
        // in "@X@TOP@", TOP is still replaced.
        out += text[i++];
    }
    return out;
}

// Lists each name once, with its signs, in order of first appearance.
std::vector<std::string> unresolvedPlaceholders(const std::string& text)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '@') {
            size_t n = placeholderAt(text, i + 1);
            if (n > 0) {
                std::string name = text.substr(i, n + 2);
                if (seen.insert(name).second)
                    out.push_back(name);
                i += n + 2;
                continue;
            }
        }
        ++i;
    }
    return out;
}

bool writeConfig(const std::string& path, const std::string& text, const Substitutions& values,
                 bool strict, std::string* error, mode_t mode)
{
    std::string done = substitute(text, values);
    // Checked on the finished text and before anything is created, so a strict failure leaves an
    // existing file untouched. A value that itself contains a placeholder fails too.
    if (strict) {
        std::vector<std::string> left = unresolvedPlaceholders(done);
        if (!left.empty()) {
            if (error) {
                *error = path + ": no value for";
                for (const std::string& l : left)
                    *error += " " + l;
            }
            return false;
        }
    }
    makeParents(path);
    if (!writeFile(path, done, mode)) {
        if (error)
            *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool writeConfigFromTemplate(const std::string& templatePath, const std::string& path,
                             const Substitutions& values, bool strict, std::string* error,
                             mode_t mode)
{
    struct stat st;
    // Checked first so that a missing template is reported by name and not read as text.
    if (stat(templatePath.c_str(), &st) != 0) {
        if (error)
            *error = "no template " + templatePath;
        return false;
    }
    return writeConfig(path, readFile(templatePath), values, strict, error, mode);
}

}  // namespace qvtest
