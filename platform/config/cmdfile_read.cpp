// Splitting job command files into keyword and value strings for the job builder's reader.
#include "qvapi/cmdfile_read.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/base/helpers.h"
#include "qvapi/base/line_read.h"
#include "qvapi/keytab.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimmed(const char* b, const char* e)
{
    while (b < e && blank(*b))
        b++;
    while (e > b && blank(e[-1]))
        e--;
    return std::string(b, e);
}

char** to_list(const std::vector<std::string>& items)
{
    char** list = static_cast<char**>(malloc((items.size() + 1) * sizeof(char*)));
    if (list == nullptr)
        return nullptr;
    for (size_t i = 0; i < items.size(); i++)
        list[i] = strdup(items[i].c_str());
    list[items.size()] = nullptr;
    return list;
}

// Reads the lines of fp, each without its newline and a trailing carriage return, skipping
// lines with characters other than printable ASCII; stops when keep returns false.
// False when the file is too large or unreadable.
template <typename Keep>
bool each_line(FILE* fp, Keep keep)
{
    if (fp == nullptr)
        return false;
    long total = 0;
    char* line;
    while ((line = qv_getline(fp)) != nullptr) {
        size_t n = strlen(line);
        total += static_cast<long>(n) + 1;
        if (total > QV_CMDFILE_MAX)
            return false;
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = '\0';
        if (nls_verify_string("cmdfile", line) != 0)
            continue;
        if (!keep(line))
            return true;
    }
    return ferror(fp) == 0;
}

// The text after "#", blanks and "@" of a directive line, or NULL.
const char* after_at(const char* line)
{
    const char* p = line;
    while (blank(*p))
        p++;
    if (*p++ != '#')
        return nullptr;
    while (blank(*p))
        p++;
    return *p == '@' ? p + 1 : nullptr;
}

}  // namespace

int type_of_input_file(FILE* fp)
{
    if (fp == nullptr)
        return QV_CMDFILE_OWN;
    int type = QV_CMDFILE_OWN;
    char* line;
    while ((line = qv_getline(fp)) != nullptr) {
        const char* p = after_at(line);
        if (p == nullptr)
            continue;
        if (strncmp(line, "#@$", 3) == 0)
            type = QV_CMDFILE_NQS;
        break;
    }
    clearerr(fp);
    rewind(fp);
    return type;
}

char** read_gyrfal_file(FILE* fp, int /*format*/, int /*flags*/)
{
    std::vector<std::string> items;
    bool ok = each_line(fp, [&items](const char* line) {
        const char* p = after_at(line);
        if (p == nullptr)
            return true;
        while (blank(*p))
            p++;
        const char* k = p;
        while (*p != '\0' && *p != '=' && !blank(*p))
            p++;
        if (p == k)
            return true;
        std::string keyword(k, p);
        while (blank(*p))
            p++;
        std::string value;
        if (*p == '=')
            value = trimmed(p + 1, p + strlen(p));
        items.push_back(keyword);
        items.push_back(value);
        return true;
    });
    return ok ? to_list(items) : nullptr;
}

char** read_nqs_file(FILE* fp, int /*flags*/)
{
    std::vector<std::string> items;
    bool ok = each_line(fp, [&items](const char* line) {
        if (strncmp(line, "#@$", 3) != 0)
            return true;
        const char* p = line + 3;
        if (*p != '-')
            return !trimmed(p, p + strlen(p)).empty();  // a bare "#@$" closes the directives
        const char* k = ++p;
        while (*p != '\0' && !blank(*p))
            p++;
        std::string option(k, p);
        for (int i = 0; i < GYRFAL_KEYTAB_SIZE; i++) {
            if (keytab[i].nqs[0] != '\0' && option == keytab[i].nqs) {
                items.push_back(option);
                items.push_back(trimmed(p, p + strlen(p)));
                break;
            }
        }
        return true;
    });
    return ok ? to_list(items) : nullptr;
}
