// The keyword table of job command files: every keyword a command file may hold and every
// name a requirement may use, each with its NQS directive option ("" when it has none) and its
// own (lower-case) spelling and the type code readers switch on.
#ifndef QVAPI_KEYTAB_H
#define QVAPI_KEYTAB_H

#include <cstdint>

struct QvKeyword {
    const char* nqs;      // NQS spelling
    const char* gyrfal;   // own spelling, lower case
    int32_t type;         // type code
    int32_t spare;
};

extern const QvKeyword keytab[];
extern const int GYRFAL_KEYTAB_SIZE;

#endif
