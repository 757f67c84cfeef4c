// The step's environment list.
#include "qvapi/step_parts.h"

// Splits the environment text at semicolons, trims spaces and tabs around each piece and drops
// pieces left empty: "A=1; ;B=2 " yields A=1 and B=2. A semicolon cannot be part of a value.
std::vector<string> StepVars::environmentList() const
{
    std::vector<string> out;
    const char* p = environment.data();
    while (p != nullptr && *p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != ';')
            end++;
        const char* a = p;
        const char* b = end;
        while (a < b && (*a == ' ' || *a == '\t'))
            a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            b--;
        if (b > a)
            out.push_back(string(a, static_cast<int>(b - a)));
        p = *end == ';' ? end + 1 : end;
    }
    return out;
}
