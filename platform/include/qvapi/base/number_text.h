// Number and keyword texts of the command lines: digit tests, checked conversions and the
// "keyword=value" split.
#ifndef QVAPI_BASE_NUMBER_TEXT_H
#define QVAPI_BASE_NUMBER_TEXT_H

// 1 when text is one or more decimal digits and nothing else, else 0 (NULL: 0).
int IsStringOfDigits(const char* text);
// 1 when text is an integer as atoix reads it (a sign may lead), else 0 (NULL: 0).
int isint(const char* text);

// Decimal conversions. Leading white space is skipped, one sign ('+' or '-') may come
// before the digits, trailing white space is allowed; anything else, no digit at all, or a
// value the type cannot hold sets *err to 1 (and returns 0); else *err is 0.
int atoix(const char* text, int* err);          // int; the plain conversion of -W
long long atoi64(const char* text, int* err);   // 64-bit
int atoi32x(const char* text, int* err);        // 32-bit, for signed priorities

// Splits "keyword=value" at the first '=': the keyword without the white space around it,
// the value as written. 1 when both are non-empty (*keyword and *value are malloc'ed copies
// the caller frees), else 0 (both NULL).
int get_keyword_value_pair(const char* text, char** keyword, char** value);

#endif
