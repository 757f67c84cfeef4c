// qvmodify's modifications: the option and -k keyword table and the tests of their values
// (modify_values.cpp).
#ifndef QV_QVMODIFY_MODIFY_VALUES_H
#define QV_QVMODIFY_MODIFY_VALUES_H

#include <string>

// The value a modification sends.
struct ModifyValue {
    int code = 0;            // 1..21
    int i32 = 0;
    long long i64 = 0;
    std::string text;
    enum Kind { NONE, INT, INT64, TEXT } kind = NONE;
};

enum ModifyCheck {
    MODIFY_OK = 0,
    MODIFY_BAD_VALUE = 1,     // 2512-040
    MODIFY_BAD_KEYWORD = 2,   // not a keyword of the table
    MODIFY_NOT_A_PAIR = 3     // not "keyword=value"
};

// The value of an option letter (c, m, W, C, a, s, p) tested into *out; *label: the name
// 2512-040 gives.
ModifyCheck modify_option_value(char option, const char* value, ModifyValue* out, const char** label);
// The -k argument "keyword=value" tested into *out; *label: the keyword as typed, *value
// the value as typed (for 2512-040).
ModifyCheck modify_keyword_value(const char* arg, ModifyValue* out, std::string* keyword, std::string* value);
// The mv_requirements test: the text names Memory and evaluates to a boolean.
bool modify_requirements_ok(const char* text);

#endif
