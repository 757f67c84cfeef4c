// Texts of the starter's messages: a catalog entry filled in like printf, and the program
// name the messages start with.
#ifndef QV_STARTER_STARTER_TEXT_H
#define QV_STARTER_STARTER_TEXT_H

#include "qvapi/base/string.h"

string catalogText(int set, int number, const char* dflt, ...);
// The starter's program name ("Quorv_starter" before the starter object exists).
const char* programName();

#endif
